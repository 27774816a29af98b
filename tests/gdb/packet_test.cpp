// The protocol's framing on its own: packets split from a byte stream whatever the chunking,
// checksums checked, binary data unescaped, the interrupt byte seen between packets.
#include <gtest/gtest.h>

#include "gdb/packet.h"

namespace varnel::sim::gdb {
namespace {

// Collects every item the reader can give now; next() comes back empty once no complete item is
// left, and any partial packet stays buffered for the next feed.
std::vector<Incoming> read_all(PacketReader& r) {
    std::vector<Incoming> out;
    while (auto in = r.next()) out.push_back(*in);
    return out;
}

TEST(GdbPacket, FramesAndReadsBackWhateverTheChunks) {
    // The payloads hold '$', '#', '*', '}' and bytes 0x00 and 0xff, so framing must escape them.
    // The length-3 constructor keeps the NUL from ending the literal.
    const std::string payloads[] = {"g", "m8000000,4", "X20000000,4:\x7d\x5d$#*", std::string("\0\x03\xff", 3), ""};
    // The '+' acknowledgements between packets are noise outside any packet, which the reader must
    // skip.
    std::string stream = "+";
    for (const auto& p : payloads) stream += frame(p) + "+";
    // A chunk of 1 splits every byte, including the checksum digits; 1000 is longer than the whole
    // stream, so it all arrives in one feed.
    for (std::size_t chunk : {1u, 3u, 7u, 1000u}) {
        PacketReader r;
        std::vector<Incoming> got;
        for (std::size_t i = 0; i < stream.size(); i += chunk) {
            r.feed(std::string_view(stream).substr(i, chunk));
            // Draining after each feed checks that packets come out as soon as they are complete.
            for (auto& in : read_all(r)) got.push_back(in);
        }
        ASSERT_EQ(got.size(), std::size(payloads)) << chunk;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, Incoming::Kind::Packet);
            EXPECT_EQ(got[i].payload, payloads[i]) << chunk << " " << i;
        }
    }
}

TEST(GdbPacket, KnownFramingAndChecksum) {
    // The checksum is the byte sum mod 256: 'O' 0x4f + 'K' 0x4b = 0x9a.
    EXPECT_EQ(frame("OK"), "$OK#9a");
    EXPECT_EQ(frame(""), "$#00");
    // '}' goes out as '}' then 0x7d^0x20 = ']'. The sum counts the escaped bytes:
    // 0x61+0x7d+0x5d+0x62 = 0x19d, giving 9d.
    EXPECT_EQ(frame("a}b"), "$a}]b#9d");
    PacketReader r;
    r.feed("$qSupported:multiprocess+#c6");
    auto in = r.next();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->kind, Incoming::Kind::Packet);
    EXPECT_EQ(in->payload, "qSupported:multiprocess+");
}

TEST(GdbPacket, BadInputIsReportedAndTheStreamGoesOn) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<Incoming::Kind> kinds;
    };
    // With a limit of 64: 65 'a' sum to 0x18a1, so "a1" is right, but the packet is refused for
    // its length. 64 'a' sum to 0x1840 and pass.
    const Case cases[] = {
        {"wrong checksum", "$g#00$g#67", {Incoming::Kind::BadChecksum, Incoming::Kind::Packet}},
        {"checksum not hex", "$g#zz$g#67", {Incoming::Kind::BadChecksum, Incoming::Kind::Packet}},
        {"interrupt between packets", "\x03$g#67\x03", {Incoming::Kind::Interrupt, Incoming::Kind::Packet, Incoming::Kind::Interrupt}},
        {"cut off by a new start", "$m0,4$g#67", {Incoming::Kind::Packet}},
        {"noise outside packets", "abc+-\n$g#67", {Incoming::Kind::Packet}},
        {"too long", "$" + std::string(100, 'a') + "#00" + "$g#67", {Incoming::Kind::BadChecksum, Incoming::Kind::Packet}},
        {"one byte too long", "$" + std::string(65, 'a') + "#a1" + "$g#67", {Incoming::Kind::BadChecksum, Incoming::Kind::Packet}},
        {"as long as the limit", "$" + std::string(64, 'a') + "#40", {Incoming::Kind::Packet}},
    };
    for (const Case& c : cases) {
        PacketReader r(64);
        r.feed(c.bytes);
        const auto got = read_all(r);
        ASSERT_EQ(got.size(), c.kinds.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].kind, c.kinds[i]) << c.what << " " << i;
        EXPECT_FALSE(r.in_packet()) << c.what;
    }
    PacketReader r;
    r.feed("$m800");  // a client gone in the middle of a packet leaves the reader inside it
    EXPECT_FALSE(r.next());
    EXPECT_TRUE(r.in_packet());
}

TEST(GdbPacket, HexHelpers) {
    // The bytes go out least significant first: 26 06 00 08.
    EXPECT_EQ(hex_le32(0x08000626), "26060008");
    EXPECT_EQ(parse_le32("26060008"), 0x08000626u);
    EXPECT_FALSE(parse_le32("2606000"));
    EXPECT_FALSE(parse_le32("2606000g"));
    EXPECT_EQ(parse_hex("E000ED08"), 0xE000ED08u);
    // 17 digits is one more than a 64-bit value holds.
    for (const char* bad : {"", "x1", "12345678901234567", "1 2"}) EXPECT_FALSE(parse_hex(bad)) << bad;
    EXPECT_EQ(to_hex("hi\n"), "68690a");
    EXPECT_EQ(from_hex("68690a"), (std::vector<std::uint8_t>{'h', 'i', '\n'}));
    EXPECT_FALSE(from_hex("686"));
    // "}]" gives '}', and "}\x03" gives 0x03^0x20 = '#'.
    EXPECT_EQ(unescape("a}]b}\x03"), "a}b#");
}

}  // namespace
}  // namespace varnel::sim::gdb
