/*
 * Turns scene JSON, given as a json value, as text or as a file, into a Scene of checked settings
 * and timed events, throwing SceneError as "field: problem" at the first fault found, with paths
 * such as "events[3].at". Every entry point first gets an ordered_json, so key order is kept for
 * messages and the "written" text. parse_ordered checks the top-level fields and passes each array
 * element to parse_event, which allows exactly one kind, checks that kind's extra fields and fills
 * a SceneEvent. Waits split events into segments, and sort_events orders the events by segment,
 * then by time.
 */
#include "board/scene.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "board/scene_json.h"
#include "core/input_file.h"

namespace varnel::sim {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;  // keeps the fields of an event in the order written, for messages

[[noreturn]] void fail(const std::string& field, const std::string& problem) {
    throw SceneError(field + ": " + problem);
}

// obj.at throws on a missing key, so every caller checks contains() first. NaN and infinity fail
// the range check even when min and max are wide.
double number(const ordered_json& obj, const std::string& key, const std::string& field, double min, double max) {
    const ordered_json& v = obj.at(key);
    if (!v.is_number()) fail(field, "must be a number");
    const double d = v.get<double>();
    if (!std::isfinite(d) || d < min || d > max) {
        std::ostringstream os;
        os << "must be between " << min << " and " << max;
        fail(field, os.str());
    }
    return d;
}

// A whole number: 5 and 5.0 pass, 5.9 does not.
std::uint32_t integer(const ordered_json& obj, const std::string& key, const std::string& field, double min, double max) {
    // Range first, then wholeness, so 7.5 against a 0..5 range reports the range. The cast cannot
    // overflow, because callers pass a max no higher than 4294967295.
    const double d = number(obj, key, field, min, max);
    if (d != std::floor(d)) fail(field, "must be a whole number");
    return static_cast<std::uint32_t>(d);
}

std::uint32_t opt_integer(const ordered_json& obj, const std::string& key, const std::string& field, double min, double max,
                          std::uint32_t fallback) {
    // The key is appended to the field here, so callers pass the event's own path, e.g.
    // "events[2]" becomes "events[2].count".
    return obj.contains(key) ? integer(obj, key, field + "." + key, min, max) : fallback;
}

// An address written as a string: "0x" and hex digits, or decimal digits; nothing else (no sign).
std::uint32_t address_text(const std::string& a, const std::string& field) {
    // "0x" alone is not taken as hex, so it is read as decimal and stops at 'x'. Example:
    // "0x40013804" is parsed in base 16 from "40013804"; "4096" is parsed in base 10.
    const bool hex = a.size() > 2 && a[0] == '0' && (a[1] == 'x' || a[1] == 'X');
    const char* first = a.data() + (hex ? 2 : 0);
    const char* last = a.data() + a.size();
    std::uint32_t v = 0;
    const auto [ptr, ec] = std::from_chars(first, last, v, hex ? 16 : 10);
    // A partial parse ("12ab"), an empty string, a value above 2^32-1 (result_out_of_range) or a
    // leading sign all land here.
    if (a.empty() || first == last || ec != std::errc() || ptr != last)
        fail(field, "must be an address such as \"0x40013804\"");
    return v;
}

// Scales by 1e12 and rounds to the nearest tick: 0.05 s becomes 50'000'000'000. kMaxTime (86400 s)
// gives 8.64e16, which is well inside a 64-bit count.
Time seconds(double s) { return static_cast<Time>(std::llround(s * 1e12)); }

double opt_number(const ordered_json& obj, const std::string& key, const std::string& field, double min, double max,
                  double fallback) {
    return obj.contains(key) ? number(obj, key, field + "." + key, min, max) : fallback;
}

const std::map<std::string, Fault>& fault_names() {
    // std::map keeps the names sorted, so the list in the error at the unknown-fault check is
    // alphabetical (bus_error first, tx_stuck last).
    static const std::map<std::string, Fault> names = {
        {"disconnect", Fault::Disconnect},     {"echo_stuck_high", Fault::EchoStuckHigh},
        {"late_echo", Fault::LateEcho},        {"glitch", Fault::Glitch},
        {"ignore_triggers", Fault::IgnoreTriggers}, {"tx_stuck", Fault::TxStuck},
        {"bus_error", Fault::BusError},        {"interrupt", Fault::Interrupt},
        {"exception", Fault::Exception},
    };
    return names;
}

// A string is taken from the document, not copied: a scene may type megabytes.
std::string serial_bytes(ordered_json& v, const std::string& field) {
    // Moving the string out empties it inside the document, which is why this and its callers take
    // the json by non-const reference.
    if (v.is_string()) return std::move(v.get_ref<std::string&>());
    if (!v.is_array()) fail(field, "must be a string or an array of byte values");
    std::string out;
    // An empty array gives an empty string, which the caller then rejects.
    for (std::size_t i = 0; i < v.size(); ++i) {
        const std::string f = field + "[" + std::to_string(i) + "]";
        if (!v[i].is_number_integer()) fail(f, "must be an integer byte value");
        const auto b = v[i].get<long long>();
        if (b < 0 || b > 255) fail(f, "must be between 0 and 255");
        out.push_back(static_cast<char>(b));
    }
    return out;
}

// Upper bound in seconds (24 h) for "at", "over", "hold", "for" and the scene's "seconds".
constexpr double kMaxTime = 24 * 3600.0;
// Each kind of event, with the fields it may have besides "at".
const std::map<std::string, std::vector<std::string>>& event_kinds() {
    // "fault" allows the extras of every fault type; the switch in parse_event reads only the
    // field its own fault uses.
    static const std::map<std::string, std::vector<std::string>> kinds = {
        {"distance", {"over"}}, {"no_object", {}}, {"temperature", {}}, {"press", {"hold"}},
        {"type", {"framing_error", "noise_error"}}, {"break", {}},
        {"fault", {"for", "delay_ms", "width_us", "count", "address", "number"}},
        {"expect", {}}, {"wait", {}},
    };
    return kinds;
}

// `previous`: the latest time of the events before it in its segment, where an expectation or a wait
// without "at" begins.
// Without `needs_at` a missing "at" means now (live control).
SceneEvent parse_event(ordered_json& doc, const std::string& field, Time previous, bool needs_at = true) {
    // Reading through a const reference keeps operator[] from inserting null members for missing
    // keys. Only the "type" bytes are taken through the non-const doc.
    const ordered_json& e = doc;  // read only, but for the typed bytes taken from it
    if (!e.is_object()) fail(field, "must be an object");
    SceneEvent ev;
    const bool check = e.contains("expect") || e.contains("wait");
    // An "at" without a check is taken as written; a check without "at" inherits `previous`;
    // otherwise, with needs_at false, ev.at keeps its default.
    if (e.contains("at"))
        ev.at = seconds(number(e, "at", field + ".at", 0, kMaxTime));
    else if (check)
        ev.at = previous;
    else if (needs_at)
        fail(field + ".at", "is missing");

    int kinds = 0;
    // Counts the kind keys present. Zero kinds and two kinds, e.g. both "distance" and "press",
    // both fail here.
    for (const auto& [kind, extras] : event_kinds()) kinds += e.contains(kind) ? 1 : 0;
    if (kinds != 1) {
        fail(field, "needs exactly one of \"distance\", \"no_object\", \"temperature\", \"press\", \"type\", "
                    "\"break\", \"fault\", \"expect\", \"wait\"");
    }
    for (const auto& [kind, extras] : event_kinds()) {
        if (!e.contains(kind)) continue;
        // Example: {"at":1,"press":"KEY1","over":2} fails with "events[0].over: is not a field of
        // a \"press\" event".
        for (const auto& [key, value] : e.items()) {
            (void)value;
            if (key != "at" && key != kind && std::find(extras.begin(), extras.end(), key) == extras.end())
                fail(field + "." + key, "is not a field of a \"" + kind + "\" event");
        }
    }

    if (check) {
        const bool wait = e.contains("wait");
        ev.kind = wait ? SceneEvent::Kind::Wait : SceneEvent::Kind::Expect;
        Expectation x = parse_expectation(e[wait ? "wait" : "expect"], wait, field + (wait ? ".wait" : ".expect"));
        x.where = field;
        // The whole event is kept as written, in its own key order, and invalid UTF-8 is replaced
        // rather than thrown on.
        x.written = e.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        ev.check = std::make_shared<const Expectation>(std::move(x));
    } else if (e.contains("distance")) {
        ev.kind = SceneEvent::Kind::Distance;
        ev.value = number(e, "distance", field + ".distance", 0, 1000);
        // A missing "over" gives 0.
        ev.over = seconds(opt_number(e, "over", field, 0, kMaxTime, 0));
    } else if (e.contains("no_object")) {
        // Only the JSON literal true passes; 1 or "true" fail.
        if (e["no_object"] != true) fail(field + ".no_object", "must be true");
        ev.kind = SceneEvent::Kind::NoObject;
    } else if (e.contains("temperature")) {
        ev.kind = SceneEvent::Kind::Temperature;
        ev.value = number(e, "temperature", field + ".temperature", -40, 85);
    } else if (e.contains("press")) {
        ev.kind = SceneEvent::Kind::Press;
        const ordered_json& k = e["press"];
        if (k == "KEY1")
            ev.key = 1;
        else if (k == "KEY2")
            ev.key = 2;
        else
            fail(field + ".press", "must be \"KEY1\" or \"KEY2\"");
        // The minimum of 1 µs keeps a press from having zero length. The default 0.05 s is 50 ms.
        ev.hold = seconds(opt_number(e, "hold", field, 0.000001, kMaxTime, 0.05));
    } else if (e.contains("type")) {
        ev.kind = SceneEvent::Kind::Serial;
        std::string bytes = serial_bytes(doc["type"], field + ".type");
        if (bytes.empty()) fail(field + ".type", "must not be empty");
        ev.bytes = std::make_shared<const std::string>(std::move(bytes));
        for (const char* flag : {"framing_error", "noise_error"})
            if (e.contains(flag) && !e[flag].is_boolean()) fail(field + "." + flag, "must be true or false");
        ev.framing_error = e.value("framing_error", false);
        ev.noise_error = e.value("noise_error", false);
    } else if (e.contains("break")) {
        if (e["break"] != true) fail(field + ".break", "must be true");
        ev.kind = SceneEvent::Kind::Break;
    } else {
        ev.kind = SceneEvent::Kind::Fault;
        const ordered_json& f = e["fault"];
        if (!f.is_string() || !fault_names().count(f.get<std::string>())) {
            std::string list;
            for (const auto& [name, v] : fault_names()) list += (list.empty() ? "" : ", ") + name;
            fail(field + ".fault", "must be one of " + list);
        }
        ev.fault = fault_names().at(f.get<std::string>());
        ev.duration = seconds(opt_number(e, "for", field, 0, kMaxTime, 0));
        switch (ev.fault) {
        case Fault::LateEcho:
            // Milliseconds to seconds: the default of 12 ms becomes 0.012 s.
            ev.delay = seconds(opt_number(e, "delay_ms", field, 0, 1000, 12) / 1000.0);
            break;
        case Fault::Glitch:
            // Microseconds to seconds: the default of 5 µs becomes 5e-6 s.
            ev.width = seconds(opt_number(e, "width_us", field, 0.1, 10, 5) / 1e6);
            break;
        case Fault::IgnoreTriggers:
            ev.number = opt_integer(e, "count", field, 1, 1e6, 1);
            break;
        case Fault::BusError:
            if (!e.contains("address")) fail(field + ".address", "is missing");
            // Either form is accepted: "0x40013804" as text, or 1073821700 as a number.
            if (e["address"].is_string())
                ev.number = address_text(e["address"].get<std::string>(), field + ".address");
            else
                ev.number = integer(e, "address", field + ".address", 0, 4294967295.0);
            break;
        case Fault::Interrupt:
            if (!e.contains("number")) fail(field + ".number", "is missing");
            ev.number = integer(e, "number", field + ".number", 0, 59);
            break;
        case Fault::Exception: {
            if (!e.contains("number")) fail(field + ".number", "is missing");
            ev.number = integer(e, "number", field + ".number", 2, 15);
            // Only these five exception numbers are accepted within 2..15.
            if (ev.number != 2 && ev.number != 11 && ev.number != 12 && ev.number != 14 && ev.number != 15)
                fail(field + ".number", "must be 2 (NMI), 11 (SVCall), 12 (DebugMonitor), 14 (PendSV) or 15 (SysTick)");
            break;
        }
        default:
            break;
        }
    }
    return ev;
}

Scene parse_ordered(ordered_json& document) {
    const ordered_json& doc = document;  // read only, but for the events' typed bytes taken from it
    if (!doc.is_object()) fail("scene", "must be a JSON object");
    static const std::vector<std::string> top = {"name", "distance", "temperature", "clock", "seconds", "cycles",
                                                 "events"};
    for (const auto& [key, value] : doc.items()) {
        (void)value;
        // Unknown top-level keys are rejected by name, e.g. "nmae: is not a scene field".
        if (std::find(top.begin(), top.end(), key) == top.end()) fail(key, "is not a scene field");
    }
    Scene s;
    if (doc.contains("name")) {
        if (!doc["name"].is_string()) fail("name", "must be a string");
        s.name = doc["name"].get<std::string>();
    }
    if (doc.contains("distance")) s.distance_cm = number(doc, "distance", "distance", 0, 1000);
    if (doc.contains("temperature")) s.temperature_c = number(doc, "temperature", "temperature", -40, 85);
    if (doc.contains("clock")) {
        const ordered_json& c = doc["clock"];
        if (!c.is_object()) fail("clock", "must be an object");
        for (const auto& [key, value] : c.items()) {
            (void)value;
            if (key != "crystal" && key != "pll_lock_delay_ms") fail("clock." + key, "is not a clock field");
        }
        if (c.contains("crystal")) {
            // A non-string such as 5 equals neither "dead" nor "ok", so it fails too.
            if (c["crystal"] == "dead")
                s.crystal_dead = true;
            else if (c["crystal"] != "ok")
                fail("clock.crystal", "must be \"ok\" or \"dead\"");
        }
        // The field "clock" becomes "clock.pll_lock_delay_ms" inside opt_number.
        s.pll_lock_delay = seconds(opt_number(c, "pll_lock_delay_ms", "clock", 0, 1000, 0) / 1000.0);
    }
    if (doc.contains("seconds")) s.duration = seconds(number(doc, "seconds", "seconds", 0.000001, kMaxTime));
    if (doc.contains("cycles")) {
        // Rejects 2.0 as well as 0, because is_number_integer is false for floating values.
        if (!doc["cycles"].is_number_integer() || doc["cycles"].get<long long>() < 1)
            fail("cycles", "must be a whole number of at least 1");
        s.cycles = doc["cycles"].get<std::uint64_t>();
    }
    if (doc.contains("events")) {
        ordered_json& ev = document["events"];
        if (!ev.is_array()) fail("events", "must be an array");
        // Each wait ends a segment: the events after it are timed from the moment it was met.
        Time previous = 0;
        s.events.reserve(ev.size());
        for (std::size_t i = 0; i < ev.size(); ++i) {
            SceneEvent e = parse_event(ev[i], "events[" + std::to_string(i) + "]", previous);
            // Example: [{at:1}, {wait}, {at:0.5}]. The first event and the wait share one segment,
            // and the wait opens the next, which holds the last event. After sorting, the 0.5 s
            // event stays after the wait even though its time is smaller.
            e.segment = s.segments - 1;
            // Example: events at 2 s and then 1 s, followed by an expect without "at": the expect
            // lands at 2 s.
            previous = std::max(previous, e.at);
            if (e.kind == SceneEvent::Kind::Wait) {
                e.opens = s.segments++;
                // Times after a wait count from the moment it is met, so a check without "at" in
                // the new segment starts from 0.
                previous = 0;
            }
            s.events.push_back(std::move(e));
        }
    }
    sort_events(s.events);
    return s;
}

}  // namespace

bool Scene::has_checks() const {
    return std::any_of(events.begin(), events.end(), [](const SceneEvent& e) { return e.check != nullptr; });
}

// Events are mostly written in their order: those are left as they are, without the sort's buffer
// of as many events again.
void sort_events(std::vector<SceneEvent>& events) {
    const auto earlier = [](const SceneEvent& a, const SceneEvent& b) {
        // Segment outranks time, and stable_sort keeps the written order among events with equal
        // times.
        return a.segment != b.segment ? a.segment < b.segment : a.at < b.at;
    };
    if (!std::is_sorted(events.begin(), events.end(), earlier)) std::stable_sort(events.begin(), events.end(), earlier);
}

// Text that is not UTF-8 (a raw byte typed at the monitor) is carried with U+FFFD in its place: the
// dump must not throw on it.
namespace {
std::string dump_lenient(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
}  // namespace

Scene parse_scene(const json& doc) {
    // A plain json object holds its keys sorted, so this round trip through text gives an
    // ordered_json in alphabetical key order rather than the author's order.
    ordered_json ordered = ordered_json::parse(dump_lenient(doc));
    return parse_ordered(ordered);
}

// Expectations and waits belong to scenes only: live control has no run to check.
std::vector<std::string> scene_event_kinds() {
    std::vector<std::string> names;
    // The result is alphabetical, from the map: break, distance, fault, no_object, press,
    // temperature, type.
    for (const auto& [kind, extras] : event_kinds())
        if (kind != "expect" && kind != "wait") names.push_back(kind);
    return names;
}

SceneEvent parse_scene_event(const json& e, const std::string& field, bool needs_at) {
    ordered_json doc = ordered_json::parse(dump_lenient(e));
    // `previous` is 0, so a single check without "at" would sit at time 0.
    return parse_event(doc, field, 0, needs_at);
}

SceneEvent parse_scene_event(const std::string& text, const std::string& field) {
    ordered_json doc = parse_scene_json(text, field);
    // needs_at keeps its default of true here, so a single event given as text must carry "at".
    return parse_event(doc, field, 0);
}

Scene parse_scene_text(const std::string& text) {
    ordered_json doc = parse_scene_json(text, "scene");
    return parse_ordered(doc);
}

// The file is parsed as it is read, a piece at a time: its text is never held whole.
Scene load_scene(const std::string& path) {
    ordered_json doc;
    try {
        // The reader enforces kMaxSceneFileSize as the file is read.
        InputFileReader file(path, kMaxSceneFileSize);
        doc = parse_scene_json(file, "scene");
    } catch (const std::runtime_error& e) {  // the file's own problems, and its JSON's (SceneError)
        throw SceneError(path + ": " + e.what());
    }
    // Kept apart from the read so that only SceneError from validation gets the path prefix. Other
    // exceptions from parse_ordered pass through unchanged.
    try {
        return parse_ordered(doc);
    } catch (const SceneError& e) {
        throw SceneError(path + ": " + e.what());
    }
}

}  // namespace varnel::sim
