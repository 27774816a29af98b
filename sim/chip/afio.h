// Alternate-function remap and external interrupt line selection: storage only.
#pragma once

#include <cstdint>

#include "core/peripheral.h"

namespace varnel::sim {

class Afio : public Peripheral {
public:
    static constexpr std::uint32_t kBase = 0x4001'0000;
    Afio();
};

}  // namespace varnel::sim
