// The GDB remote serial protocol's framing, apart from any board: "$payload#cs" packets with their
// checksums, acknowledgements, the interrupt byte, escaped binary data, and the hex helpers the
// commands are written in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::sim::gdb {

// What the reader found in the bytes fed to it.
struct Incoming {
    enum class Kind { Packet, Interrupt, BadChecksum };
    Kind kind;
    std::string payload;  // Packet: the unescaped payload
};

// Splits a byte stream from the client into packets. Bytes outside a packet other than the
// interrupt byte (0x03) are skipped (acknowledgements among them); a packet longer than `limit`
// is dropped and reported as BadChecksum, so the client sends it again or gives up.
class PacketReader {
public:
    explicit PacketReader(std::size_t limit = 64 * 1024) : limit_(limit) {}
    void feed(std::string_view bytes);
    std::optional<Incoming> next();
    bool in_packet() const { return state_ != State::Idle; }
    bool ready() const { return taken_ < ready_.size(); }  // next() has something

private:
    enum class State { Idle, Payload, Check1, Check2 };
    std::size_t limit_;
    State state_ = State::Idle;
    std::string raw_;
    bool overflow_ = false;
    std::uint8_t sum_ = 0;
    int check_ = 0;
    std::vector<Incoming> ready_;
    std::size_t taken_ = 0;
};

// "$payload#cs", with '$', '#', '}' and '*' escaped.
std::string frame(std::string_view payload);
// Binary data as packets carry it: '}' followed by the byte XOR 0x20 for the bytes that need it.
std::string unescape(std::string_view data);

std::string to_hex(const void* data, std::size_t n);
std::string to_hex(std::string_view text);
// Little-endian 32-bit register value as 8 hex digits.
std::string hex_le32(std::uint32_t v);
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);
std::optional<std::uint32_t> parse_le32(std::string_view hex8);
// A hex number with nothing else in `text`; none if empty, too long or not hex.
std::optional<std::uint64_t> parse_hex(std::string_view text);
// Splits "a,b" / "a:b" at the first `sep`.
std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view text, char sep);

}  // namespace varnel::sim::gdb
