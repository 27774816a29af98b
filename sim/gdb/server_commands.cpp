// The GDB server's commands: what each packet asks of the board, and the monitor commands.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gdb/server.h"
#include "gdb/target.h"

namespace varnel::sim::gdb {
namespace {

// Read replies are hex, two characters per byte, so 0x1000 bytes become 0x2000 characters and fit
// the advertised packet size with room to spare.
constexpr std::size_t kMaxTransfer = 0x1000;  // bytes per memory packet (PacketSize 0x4000 below)

}  // namespace
// --------------------------------------------------------------------------------------- replies

std::string Server::stop_reply(const DebugStop& s) const {
    // The longest reply, "T05awatch:" with eight hex digits and ';', fits in 64 bytes with room to
    // spare.
    char b[64];
    switch (s.kind) {
    case DebugStop::Kind::Watchpoint: {
        // Any watch kind other than Write or Read is reported as an access watchpoint.
        const char* kind = s.watch == Watch::Write ? "watch" : s.watch == Watch::Read ? "rwatch" : "awatch";
        std::snprintf(b, sizeof b, "T05%s:%08x;", kind, s.data_address);
        return b;
    }
    // Signal numbers are GDB's: 0x0b is SIGSEGV, 2 is SIGINT, and 5, for breakpoints, steps and
    // any other stop, is SIGTRAP.
    case DebugStop::Kind::Halted: return "S0b";       // the core stopped in a fault handler or locked up
    case DebugStop::Kind::TimeReached: return "S02";  // interrupted
    default: return "S05";
    }
}

// The stop is only queued in out_; it reaches gdb at the next flush.
void Server::send_stop(const DebugStop& s) { send_packet(stop_reply(s)); }

// The first character picks the command; anything not matched there falls through to the prefix
// tests below. An empty or unknown packet gets the empty reply, which gdb reads as unsupported.
// The After value tells serve_halted whether to send the reply, resume, step, detach or end.
Server::After Server::handle(const std::string& p, std::string& reply) {
    // rfind from position 0 matches only at the start, so this is a prefix test.
    auto starts = [&](std::string_view prefix) { return p.rfind(prefix, 0) == 0; };
    reply.clear();
    if (p.empty()) return After::Reply;
    switch (p[0]) {
    // After an attach or a reset last_stop_ is a Step, so gdb's first question gets S05.
    case '?': reply = stop_reply(last_stop_); return After::Reply;
    case 'g':
        // Each register goes out as eight little-endian hex digits, in the order target.xml lists
        // them.
        for (int i = 0; i < kDebugRegisterCount; ++i) reply += hex_le32(debugger_.reg(i));
        return After::Reply;
    case 'G': {
        const std::string_view hex = std::string_view(p).substr(1);
        // Eight hex digits are needed per register; a shorter packet is refused before anything is
        // written, and characters past the last register are ignored.
        if (hex.size() < 8u * kDebugRegisterCount) { reply = "E01"; return After::Reply; }
        for (int i = 0; i < kDebugRegisterCount; ++i) {
            // Registers are written as they are parsed, so those before a bad field keep their new
            // values when E01 is returned.
            const auto v = parse_le32(hex.substr(8u * static_cast<std::size_t>(i), 8));
            if (!v) { reply = "E01"; return After::Reply; }
            debugger_.set_reg(i, *v);
        }
        reply = "OK";
        return After::Reply;
    }
    case 'p': {
        // The register number is hex and must be below kDebugRegisterCount.
        const auto n = parse_hex(std::string_view(p).substr(1));
        if (!n || *n >= static_cast<std::uint64_t>(kDebugRegisterCount)) reply = "E01";
        else reply = hex_le32(debugger_.reg(static_cast<int>(*n)));
        return After::Reply;
    }
    case 'P': {
        // "n=value", the value in the same little-endian form as 'g'.
        const auto parts = split(std::string_view(p).substr(1), '=');
        const auto n = parts ? parse_hex(parts->first) : std::nullopt;
        const auto v = parts ? parse_le32(parts->second) : std::nullopt;
        if (!n || !v || *n >= static_cast<std::uint64_t>(kDebugRegisterCount)) reply = "E01";
        else {
            debugger_.set_reg(static_cast<int>(*n), *v);
            reply = "OK";
        }
        return After::Reply;
    }
    case 'm': reply = read_memory(std::string_view(p).substr(1)); return After::Reply;
    case 'M': reply = write_memory(std::string_view(p).substr(1), false); return After::Reply;
    case 'X': reply = write_memory(std::string_view(p).substr(1), true); return After::Reply;
    case 'Z': reply = point(std::string_view(p).substr(1), true); return After::Reply;
    case 'z': reply = point(std::string_view(p).substr(1), false); return After::Reply;
    case 'c':
    case 'C':
    case 's':
    case 'S': {
        // An address to resume at ("c addr"; not with a signal).
        if ((p[0] == 'c' || p[0] == 's') && p.size() > 1) {
            const auto a = parse_hex(std::string_view(p).substr(1));
            if (!a) { reply = "E01"; return After::Reply; }
            // Register 15 is pc in the target.xml order (r0 to r12, sp, lr, pc).
            debugger_.set_reg(15, static_cast<std::uint32_t>(*a));
        }
        // Clearing the range keeps an earlier vCont;r range from carrying over into this step or
        // resume.
        range_lo_ = range_hi_ = 0;
        return (p[0] == 's' || p[0] == 'S') ? After::Step : After::Resume;
    }
    // serve_halted answers OK, drops the client, clears every breakpoint and watchpoint and lets
    // the board run.
    case 'D': return After::Detach;
    // 'k' has no reply; vKill below answers OK before ending.
    case 'k': return After::Kill;
    // With a single thread, every thread selection and liveness query succeeds.
    case 'H': case 'T': reply = "OK"; return After::Reply;
    default: break;
    }
    if (starts("vCont?")) { reply = "vCont;c;C;s;S;r"; return After::Reply; }
    if (starts("vCont;")) {
        // One thread: the first action decides.
        const char a = p.size() > 6 ? p[6] : 'c';
        range_lo_ = range_hi_ = 0;
        if (a == 'r') {  // rSTART,END[:thread]: step while PC stays in the range
            // Skipping "vCont;r" leaves "START,END" plus any thread suffix, which is cut at ':' or
            // ';'. For "vCont;r8000100,8000108:1" the range is 0x8000100 to 0x8000108.
            const std::string_view r = std::string_view(p).substr(7);
            const auto parts = split(r.substr(0, r.find_first_of(":;")), ',');
            const auto lo = parts ? parse_hex(parts->first) : std::nullopt;
            const auto hi = parts ? parse_hex(parts->second) : std::nullopt;
            if (!lo || !hi) {
                reply = "E01";
                return After::Reply;
            }
            range_lo_ = static_cast<std::uint32_t>(*lo);
            range_hi_ = static_cast<std::uint32_t>(*hi);
            return After::Step;
        }
        if (a == 's' || a == 'S') return After::Step;
        if (a == 'c' || a == 'C') return After::Resume;
        reply = "E01";
        return After::Reply;
    }
    if (starts("vKill")) { reply = "OK"; return After::Kill; }
    if (starts("vFlash")) { reply = flash(p); return After::Reply; }
    // PacketSize is hex, 0x4000 bytes; gdb learns here that it may ask for target.xml, the memory
    // map, no-ack mode and vCont.
    if (starts("qSupported")) {
        reply = "PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+";
        return After::Reply;
    }
    if (starts("QStartNoAckMode")) {
        reply = "OK";
        ack_off_next_ = true;  // after this reply, which is still acknowledged
        return After::Reply;
    }
    if (starts("qXfer:")) { reply = xfer(std::string_view(p).substr(6)); return After::Reply; }
    // The monitor line comes hex-encoded; any output is sent first as an 'O' console packet, also
    // hex, and then the OK that ends the command.
    if (starts("qRcmd,")) {
        const auto bytes = from_hex(std::string_view(p).substr(6));
        if (!bytes) { reply = "E01"; return After::Reply; }
        const std::string out = monitor(std::string(bytes->begin(), bytes->end()));
        if (!out.empty()) send_packet("O" + to_hex(out));
        reply = "OK";
        return After::Reply;
    }
    // One thread, numbered 1: qfThreadInfo lists it and qsThreadInfo's 'l' ends the list; "1" to
    // qAttached tells gdb it is attached to an existing process.
    if (p == "qAttached") { reply = "1"; return After::Reply; }
    if (p == "qC") { reply = "QC1"; return After::Reply; }
    if (p == "qfThreadInfo") { reply = "m1"; return After::Reply; }
    if (p == "qsThreadInfo") { reply = "l"; return After::Reply; }
    // No symbol lookups are asked of gdb.
    if (starts("qSymbol")) { reply = "OK"; return After::Reply; }
    return After::Reply;  // unknown: the empty reply
}

// "ADDR,LEN" in hex: the address must fit in 32 bits and LEN may not exceed kMaxTransfer. For
// "m20000000,4" four bytes are read and returned as eight hex digits; a failed read gives E01.
std::string Server::read_memory(std::string_view args) {
    const auto parts = split(args, ',');
    const auto a = parts ? parse_hex(parts->first) : std::nullopt;
    const auto n = parts ? parse_hex(parts->second) : std::nullopt;
    if (!a || !n || *a > 0xFFFF'FFFFull || *n > kMaxTransfer) return "E01";
    std::vector<std::uint8_t> buf(*n);
    if (!debugger_.read(static_cast<std::uint32_t>(*a), buf.data(), buf.size())) return "E01";
    return to_hex(buf.data(), buf.size());
}

std::string Server::write_memory(std::string_view args, bool binary) {
    // The part before the split is "ADDR,LEN"; the part after is the data, hex for 'M' and raw
    // bytes for 'X'.
    const auto head = split(args, ':');
    const auto parts = head ? split(head->first, ',') : std::nullopt;
    const auto a = parts ? parse_hex(parts->first) : std::nullopt;
    const auto n = parts ? parse_hex(parts->second) : std::nullopt;
    if (!a || !n || *a > 0xFFFF'FFFFull || *n > kMaxTransfer) return "E01";
    std::vector<std::uint8_t> data;
    if (binary) data.assign(head->second.begin(), head->second.end());  // unescaped by the reader
    else if (auto d = from_hex(head->second)) data = std::move(*d);
    else return "E01";
    // The data must be exactly LEN bytes long, neither shorter nor longer.
    if (data.size() != *n) return "E01";
    return debugger_.write(static_cast<std::uint32_t>(*a), data.data(), data.size()) ? "OK" : "E01";
}

// Types 0 and 1 (software and hardware breakpoints) set the same breakpoint; 2, 3 and 4 are write,
// read and access watchpoints. The third field is the watched length, capped at 0x1000, and any
// ";condition" tail is dropped. Removing always answers OK.
std::string Server::point(std::string_view args, bool insert) {
    // type,addr,kind
    const auto t = split(args, ',');
    const auto rest = t ? split(t->second, ',') : std::nullopt;
    const auto type = t ? parse_hex(t->first) : std::nullopt;
    const auto a = rest ? parse_hex(rest->first) : std::nullopt;
    const auto kind = rest ? parse_hex(rest->second.substr(0, rest->second.find(';'))) : std::nullopt;
    if (!type || !a || !kind || *a > 0xFFFF'FFFFull || *kind > 0x1000) return "E01";
    const auto address = static_cast<std::uint32_t>(*a);
    const auto length = static_cast<std::uint32_t>(*kind);
    bool ok = false;
    switch (*type) {
    case 0:
    case 1: ok = insert ? debugger_.set_breakpoint(address) : (debugger_.clear_breakpoint(address), true); break;
    case 2:
    case 3:
    case 4: {
        const Watch w = *type == 2 ? Watch::Write : *type == 3 ? Watch::Read : Watch::Access;
        ok = insert ? debugger_.set_watchpoint(address, length, w)
                    : (debugger_.clear_watchpoint(address, length, w), true);
        break;
    }
    // The empty reply tells gdb this type is not supported.
    default: return "";  // not supported
    }
    return ok ? "OK" : "E01";
}

// For "ANNEX:OFF,LEN", a chunk is returned with 'm' when more follows, or 'l' when it reaches the
// end. Example: for a 1000-byte document, offset 0x3e0 (992) and length 0x100 give eight bytes,
// and 992 + 8 reaches 1000, so the reply starts with 'l'.
std::string Server::xfer(std::string_view args) {
    // features:read:target.xml:off,len   memory-map:read::off,len
    std::string_view doc;
    if (args.rfind("features:read:target.xml:", 0) == 0) {
        doc = kTargetXml;
        args.remove_prefix(std::string_view("features:read:target.xml:").size());
    } else if (args.rfind("memory-map:read::", 0) == 0) {
        doc = kMemoryMapXml;
        args.remove_prefix(std::string_view("memory-map:read::").size());
    } else {
        // An object or annex not offered gets the empty reply.
        return "";
    }
    const auto parts = split(args, ',');
    const auto off = parts ? parse_hex(parts->first) : std::nullopt;
    const auto len = parts ? parse_hex(parts->second) : std::nullopt;
    if (!off || !len) return "E01";
    if (*off >= doc.size()) return "l";
    // substr clamps the length to what is left of the document.
    const std::string_view chunk = doc.substr(*off, *len);
    return std::string(*off + chunk.size() >= doc.size() ? "l" : "m") + std::string(chunk);
}

std::string Server::flash(std::string_view p) {
    // N bytes at A lie in flash; A and N are any 64-bit numbers the client sent.
    const auto in_flash = [](std::uint64_t a, std::uint64_t n) {
        // The end is computed in 64 bits so the sum cannot wrap, and n is compared with end - a
        // rather than adding a + n. A range that ends exactly at the end of flash is accepted; one
        // byte more is refused.
        const std::uint64_t end = std::uint64_t{Cpu::kFlashBase} + Cpu::kFlashSize;
        return a >= Cpu::kFlashBase && a <= end && n <= end - a;
    };
    if (p.rfind("vFlashErase:", 0) == 0) {
        // "vFlashErase:" and "vFlashWrite:" are both 12 characters long.
        const auto parts = split(p.substr(12), ',');
        const auto a = parts ? parse_hex(parts->first) : std::nullopt;
        const auto n = parts ? parse_hex(parts->second) : std::nullopt;
        if (!a || !n || !in_flash(*a, *n)) return "E01";
        // Erasing writes 0xFF over the whole range; in_flash has already bounded its size by the
        // flash size.
        const std::vector<std::uint8_t> erased(*n, 0xFF);
        return debugger_.write(static_cast<std::uint32_t>(*a), erased.data(), erased.size()) ? "OK" : "E01";
    }
    if (p.rfind("vFlashWrite:", 0) == 0) {
        const auto parts = split(p.substr(12), ':');
        const auto a = parts ? parse_hex(parts->first) : std::nullopt;
        if (!a || !in_flash(*a, parts->second.size())) return "E01";
        return debugger_.write(static_cast<std::uint32_t>(*a), parts->second.data(), parts->second.size()) ? "OK"
                                                                                                         : "E01";
    }
    // Writes take effect at once, so the end of a load needs nothing more.
    if (p == "vFlashDone") return "OK";
    return "";
}

// --------------------------------------------------------------------------------------- monitor

std::string Server::monitor(const std::string& line) {
    // The first word picks the command; the arguments are read from the rest of the same stream.
    std::istringstream in(line);
    std::string word;
    in >> word;
    // An event is built as scene JSON at time 0, parsed with "monitor WORD" as its context, and
    // applied to the board. A parse or apply error comes back as text that gdb shows; success
    // returns nothing, so no console packet is sent.
    auto event = [&](nlohmann::json e) -> std::string {
        e["at"] = 0;
        Scene scene;
        try {
            scene.events.push_back(parse_scene_event(e.dump(), "monitor " + word));
            board_.apply(scene);
        } catch (const std::exception& x) {
            return std::string(x.what()) + "\n";
        }
        return {};
    };
    if (word == "reset") {
        board_.machine().system_reset();
        // This makes a following '?' report S05 for the reset core.
        last_stop_ = DebugStop{};
        last_stop_.kind = DebugStop::Kind::Step;
        return "board reset, halted at " + board_.machine().where() + "\n";
    }
    if (word == "time") {
        char b[64];
        // The board's current time, now() divided by kSec, printed with nine decimal places.
        std::snprintf(b, sizeof b, "virtual time: %.9f s\n", static_cast<double>(board_.machine().now()) / kSec);
        return b;
    }
    if (word == "distance") {
        double cm = 0;
        if (!(in >> cm)) return "usage: monitor distance CM\n";
        return event({{"distance", cm}});
    }
    if (word == "press") {
        std::string key;
        // The hold time stays at 0.3 seconds when none is given or it does not parse.
        double hold = 0.3;
        in >> key;
        in >> hold;
        if (key.empty()) return "usage: monitor press KEY1|KEY2 [SECONDS]\n";
        return event({{"press", key}, {"hold", hold}});
    }
    if (word == "type") {
        std::string text;
        std::getline(in, text);
        // getline keeps the space that followed the word; only that one space is removed.
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        std::string bytes;  // \r, \n and \\ as escapes
        for (std::size_t i = 0; i < text.size(); ++i) {
            // A backslash followed by r or n gives CR or LF, and before any other character gives
            // that character, so "\\" yields a single backslash. A lone backslash at the end is
            // kept as it is.
            if (text[i] == '\\' && i + 1 < text.size()) {
                const char c = text[++i];
                bytes.push_back(c == 'r' ? '\r' : c == 'n' ? '\n' : c);
            } else {
                bytes.push_back(text[i]);
            }
        }
        if (bytes.empty()) return "usage: monitor type TEXT\n";
        return event({{"type", bytes}});
    }
    if (word == "fault") {
        std::string name;
        in >> name;
        nlohmann::json e{{"fault", name}};
        // The duration in seconds is added as "for" only when a number follows the name.
        if (double d = 0; in >> d) e["for"] = d;
        if (name.empty()) return "usage: monitor fault NAME [SECONDS]\n";
        return event(e);
    }
    // An unknown or missing word gets this list of commands.
    return "monitor commands: reset [halt], time, distance CM, press KEY1|KEY2 [SECONDS], type TEXT, "
           "fault NAME [SECONDS]\n";
}

}  // namespace varnel::sim::gdb
