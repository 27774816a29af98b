// gdb remote-protocol framing: any byte stream a client sends splits into packets, interrupts and
// bad checksums, with nothing kept beyond the reader's limit; every payload framed again reads back
// as itself; the hex helpers take any text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gdb/packet.h"

using namespace varnel::sim::gdb;

namespace {

constexpr std::size_t kLimit = 4096;  // small, so that long inputs reach the overflow path

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void decode(std::string_view payload) {
    (void)from_hex(payload);
    (void)parse_hex(payload);
    (void)parse_le32(payload);
    if (const auto parts = split(payload, ',')) {
        (void)parse_hex(parts->first);
        (void)split(parts->second, ':');
    }
    (void)unescape(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Fed in pieces whose lengths come from the input itself, as a socket hands them over.
    PacketReader reader(kLimit);
    std::size_t at = 0;
    std::size_t piece = size ? data[0] % 17 + 1 : 1;
    while (at < size) {
        const std::size_t n = std::min(piece, size - at);
        reader.feed(bytes.substr(at, n));
        at += n;
        piece = data[at - 1] % 17 + 1;
        while (auto in = reader.next()) {
            if (in->kind != Incoming::Kind::Packet) {
                check(in->payload.empty());
                continue;
            }
            check(in->payload.size() <= kLimit);
            decode(in->payload);
            // What the server would send back reads back whole.
            const std::string framed = frame(in->payload);
            PacketReader again(2 * kLimit + 4);
            again.feed(framed);
            const auto back = again.next();
            check(back && back->kind == Incoming::Kind::Packet && back->payload == in->payload);
            check(!again.next() && !again.in_packet());
        }
    }
    decode(bytes);
    const std::string hex = to_hex(bytes);
    const auto raw = from_hex(hex);
    check(raw && std::string(raw->begin(), raw->end()) == bytes);
    return 0;
}
