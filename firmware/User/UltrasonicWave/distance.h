// Echo width in 5 us timer counts to whole centimetres: sound at 340 m/s covers 0.17 cm per count,
// there and back, so 0.085 cm per count, in integer arithmetic with the multiplication first.
#pragma once

#include <cstdint>

constexpr std::uint16_t distance_cm_from_count(std::uint16_t count) {
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(count) * 170 / 2000);
}
