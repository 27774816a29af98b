#include "board/live_events.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

namespace varnel::sim::live_events {

namespace {

constexpr int kStripOrder[] = {1, 0, 2};  // ECHO, TRIG, TX: the keys in the order a JSON object keeps them

void append_number(std::string& out, std::uint64_t n) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, end);
}

void append_json(std::string& out, const nlohmann::json& value) { out += value.dump(); }

}  // namespace

double seconds(Time t) { return static_cast<double>(t / kUs) / 1e6; }

// Whole microseconds as a decimal fraction with its trailing zeros dropped: the exact decimal the
// double is nearest to, so it reads back as the same number. Below 100 us a JSON writer switches to
// an exponent: those few (just after a reset) are left to it.
void append_seconds(std::string& out, Time t) {
    const std::uint64_t us = t / kUs;
    if (us > 0 && us < 100) return append_json(out, seconds(t));
    append_number(out, us / 1'000'000);
    std::uint64_t fraction = us % 1'000'000;
    if (fraction == 0) {
        out += ".0";
        return;
    }
    int digits = 6;
    while (fraction % 10 == 0) {
        fraction /= 10;
        --digits;
    }
    char buf[8] = {'.', '0', '0', '0', '0', '0', '0'};
    for (int i = digits; i > 0; --i, fraction /= 10) buf[i] = static_cast<char>('0' + fraction % 10);
    out.append(buf, static_cast<std::size_t>(digits) + 1);
}

// ASCII (all the firmware sends) escaped as a JSON writer escapes it, the runs between escapes
// appended whole; a text with any other byte is left to the writer.
std::string serial(Time when, std::string_view bytes) {
    std::string out = "{\"serial\":";
    if (std::any_of(bytes.begin(), bytes.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) {
        out += nlohmann::json(std::string(bytes)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
        out.reserve(out.size() + bytes.size() + 32);
        out += '"';
        for (std::size_t at = 0; at < bytes.size(); ++at) {
            std::size_t plain = at;
            while (plain < bytes.size() && bytes[plain] >= 0x20 && bytes[plain] != '"' && bytes[plain] != '\\') ++plain;
            out.append(bytes.data() + at, plain - at);
            if (plain == bytes.size()) break;
            at = plain;
            switch (const char ch = bytes[at]) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                constexpr char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out += kHex[ch >> 4];
                out += kHex[ch & 0xF];
            }
            }
        }
        out += '"';
    }
    out += ",\"t\":";
    append_seconds(out, when);
    out += '}';
    return out;
}

std::string pin(Time when, const char* name, int level) {
    std::string out = "{\"level\":";
    out += level ? '1' : '0';
    out += ",\"pin\":\"";
    out += name;
    out += "\",\"t\":";
    append_seconds(out, when);
    out += '}';
    return out;
}

std::string strip(Time from, Time now, const std::array<bool, 3>& initial, std::span<const Edge> edges) {
    std::string out = "{\"strip\":{";
    out.reserve(64 + edges.size() * 16);
    for (const int s : kStripOrder) {
        out += '"';
        out += kStripNames[s];
        out += "\":{\"edges\":[";
        bool first = true;
        for (const Edge& e : edges) {
            if (e.signal != s) continue;
            out += first ? "[" : ",[";
            first = false;
            append_seconds(out, e.when);
            out += e.level ? ",1]" : ",0]";
        }
        out += "],\"initial\":";
        out += initial[static_cast<std::size_t>(s)] ? '1' : '0';
        out += "},";
    }
    out += "\"from\":";
    append_seconds(out, from);
    out += ",\"to\":";
    append_seconds(out, now);
    out += "},\"t\":";
    append_seconds(out, now);
    out += ",\"width_us\":";
    std::optional<Time> rise, width;
    for (const Edge& e : edges) {
        if (e.signal != 1) continue;
        if (e.level && !rise) rise = e.when;
        else if (!e.level && rise && !width) width = e.when - *rise;
    }
    if (width) append_json(out, static_cast<double>(*width) / static_cast<double>(kUs));
    else out += "null";
    out += '}';
    return out;
}

}  // namespace varnel::sim::live_events
