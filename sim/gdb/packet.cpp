/*
 * Turns the client's byte stream into packets and builds framed replies. PacketReader::feed walks
 * the bytes through a small state machine (idle, payload, two checksum digits), summing payload
 * bytes modulo 256 as they arrive. It queues each finished packet, interrupt byte or failed check
 * in ready_, and next() hands them out in order. The free functions do the hex and escape encoding
 * both directions use, and those returning optional give none on malformed input rather than a
 * partial value.
 */
#include "gdb/packet.h"

#include <algorithm>

namespace varnel::sim::gdb {
namespace {

// Value of one hex digit in either case, or -1 for any other character, which callers test for.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

void PacketReader::feed(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (state_ == State::Payload) {
            // The payload up to its end ('#') or a new start ('$'), added and summed in one go.
            const std::size_t stop = std::min(bytes.find_first_of("#$", i), bytes.size());
            const std::string_view run = bytes.substr(i, stop - i);
            for (const char ch : run) sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(ch));
            // min keeps the room at zero instead of wrapping once raw_ is full. The whole run is
            // still summed, but only what fits is kept. Example: limit 4, raw_ holds 3, a run of 5
            // gives room 1 and sets overflow_.
            const std::size_t room = limit_ - std::min(limit_, raw_.size());
            if (run.size() > room) overflow_ = true;
            raw_.append(run.substr(0, room));
            // i now points at the '#' or '$', which the switch handles as the Payload case.
            i = stop;
            if (i == bytes.size()) break;
        }
        const auto c = static_cast<std::uint8_t>(bytes[i]);
        switch (state_) {
        case State::Idle:
            // 0x03 counts only between packets; inside a payload it is summed like any other byte.
            if (c == 0x03) ready_.push_back({Incoming::Kind::Interrupt, {}});
            else if (c == '$') {
                state_ = State::Payload;
                raw_.clear();
                overflow_ = false;
                sum_ = 0;
            }
            break;  // '+', '-' and noise between packets
        case State::Payload:
            if (c == '#') {
                state_ = State::Check1;
            } else {  // '$', a new start: the old packet was cut off
                raw_.clear();
                overflow_ = false;
                sum_ = 0;
            }
            break;
        case State::Check1:
            // A bad digit is kept as -1 and judged only after the second one, so a bad packet
            // still consumes both checksum characters.
            check_ = hex_digit(static_cast<char>(c));
            state_ = State::Check2;
            break;
        case State::Check2: {
            const int lo = hex_digit(static_cast<char>(c));
            // Example: payload "OK" sums to 0x4f + 0x4b = 0x9a, so the digits must be "9a" in
            // either case. An overflowed packet fails even with a matching sum.
            const bool good = check_ >= 0 && lo >= 0 && (check_ << 4 | lo) == sum_ && !overflow_;
            if (good) {
                // Run-length encoding ("x*n") only comes from servers; a client's '*' is data.
                ready_.push_back({Incoming::Kind::Packet, unescape(raw_)});
            } else {
                ready_.push_back({Incoming::Kind::BadChecksum, {}});
            }
            state_ = State::Idle;
            raw_.clear();
            break;
        }
        }
    }
}

std::optional<Incoming> PacketReader::next() {
    // When all are taken the vector is emptied, so ready_ does not keep growing over a long
    // session.
    if (taken_ >= ready_.size()) {
        ready_.clear();
        taken_ = 0;
        return std::nullopt;
    }
    return std::move(ready_[taken_++]);
}

// The strings below are written in place, not a push_back a byte: that is a call of the C++
// library's each time, and these run for every packet.
std::string unescape(std::string_view data) {
    if (data.find('}') == std::string_view::npos) return std::string(data);
    // Unescaping never lengthens the data, so the output is sized up front and trimmed at the end.
    std::string out(data.size(), '\0');
    char* p = out.data();
    for (std::size_t i = 0; i < data.size(); ++i) {
        // A trailing '}' with nothing after it is kept as a literal '}'.
        if (data[i] == '}' && i + 1 < data.size()) *p++ = static_cast<char>(data[++i] ^ 0x20);
        else *p++ = data[i];
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
    return out;
}

std::string frame(std::string_view payload) {
    std::string out(2 * payload.size() + 4, '\0');  // every byte escaped at most
    char* p = out.data();
    *p++ = '$';
    std::uint8_t sum = 0;
    for (const char c : payload) {
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            const char e = static_cast<char>(c ^ 0x20);
            *p++ = '}';
            *p++ = e;
            // The checksum covers the bytes as sent: an escaped byte adds both '}' and its XOR
            // form.
            sum = static_cast<std::uint8_t>(sum + '}' + static_cast<std::uint8_t>(e));
        } else {
            *p++ = c;
            sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
        }
    }
    *p++ = '#';
    *p++ = kDigits[sum >> 4];
    *p++ = kDigits[sum & 15];
    out.resize(static_cast<std::size_t>(p - out.data()));
    return out;
}

std::string to_hex(const void* data, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(data);
    std::string out(2 * n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // High nibble first, lowercase: byte 0xA5 becomes "a5".
        out[2 * i] = kDigits[b[i] >> 4];
        out[2 * i + 1] = kDigits[b[i] & 15];
    }
    return out;
}

std::string to_hex(std::string_view text) { return to_hex(text.data(), text.size()); }

std::string hex_le32(std::uint32_t v) {
    // Least significant byte first: 0x12345678 becomes "78563412".
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    return to_hex(b, 4);
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
    // An odd count of digits cannot make whole bytes.
    if (hex.size() % 2) return std::nullopt;
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::optional<std::uint32_t> parse_le32(std::string_view hex8) {
    if (hex8.size() != 8) return std::nullopt;
    const auto b = from_hex(hex8);
    if (!b) return std::nullopt;
    // The top byte is cast before the shift by 24 so that shift is done unsigned; the lower bytes
    // promote to int and stay in range.
    return static_cast<std::uint32_t>((*b)[0] | (*b)[1] << 8 | (*b)[2] << 16 | static_cast<std::uint32_t>((*b)[3]) << 24);
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
    // More than 16 digits would not fit in 64 bits, so they are refused before any shifting.
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    return v;
}

std::optional<std::pair<std::string_view, std::string_view>> split(std::string_view text, char sep) {
    // Only the first separator splits: "a:b:c" at ':' gives "a" and "b:c".
    const auto at = text.find(sep);
    if (at == std::string_view::npos) return std::nullopt;
    return std::make_pair(text.substr(0, at), text.substr(at + 1));
}

}  // namespace varnel::sim::gdb
