/*
 * Turns the JSON body of a scene's expect or wait event into an Expectation and rejects anything
 * malformed with a SceneError that names the offending field. A table of kinds gives the key that
 * selects each kind, the extra fields it may carry and the windows it takes. parse_expectation
 * finds exactly one kind key and checks every other key against that allowance. It then parses the
 * kind's own value and last picks the window and its length, counted in units of 1e-12 s.
 */
#include "board/expectations.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "board/scene.h"
#include "world/pin_recorder.h"

namespace varnel::sim {

namespace {

using nlohmann::ordered_json;
using Kind = Expectation::Kind;
using Window = Expectation::Window;

// Each message is the dotted field path, a colon and the problem, e.g. "events[3].expect.level: is
// missing".
[[noreturn]] void fail(const std::string& field, const std::string& problem) {
    throw SceneError(field + ": " + problem);
}

// One day in seconds: the largest window or timeout accepted.
constexpr double kMaxWindow = 24 * 3600.0;
constexpr double kDefaultWindow = 10.0;  // seconds: a whole cycle even on the internal 8 MHz clock

struct KindInfo {
    const char* name;
    Kind kind;
    std::vector<std::string> extras;  // fields besides the kind's own and the window
    const char* windows;              // "within", "for", "both" (either one), or "" (none)
};

// Built on first use; its order is the order of the names in the "needs exactly one of" message.
const std::vector<KindInfo>& kinds() {
    static const std::vector<KindInfo> k = {
        {"serial", Kind::Serial, {}, "within"},
        {"serial_match", Kind::SerialMatch, {}, "within"},
        {"no_serial", Kind::NoSerial, {}, "for"},
        {"no_serial_match", Kind::NoSerialMatch, {}, "for"},
        {"pin", Kind::Pin, {"level"}, "both"},
        {"alarm", Kind::Alarm, {}, "both"},
        {"buzzer", Kind::Buzzer, {}, "both"},
        {"var", Kind::Var, {"equals"}, "both"},
        {"report", Kind::Report, {"tolerance"}, "within"},
    };
    return k;
}

Time seconds_of(const ordered_json& v, const std::string& field) {
    if (!v.is_number()) fail(field, "must be a number of seconds");
    const double s = v.get<double>();
    if (!std::isfinite(s) || s < 0 || s > kMaxWindow) fail(field, "must be between 0 and 86400 seconds");
    // Rounds to the nearest 1e-12 s, so 0.3 s becomes 300000000000.
    return static_cast<Time>(std::llround(s * 1e12));
}

std::string text_of(const ordered_json& v, const std::string& field) {
    if (!v.is_string()) fail(field, "must be a string");
    std::string s = v.get<std::string>();
    if (s.empty()) fail(field, "must not be empty");
    return s;
}

void parse_pin(Expectation& x, const ordered_json& body, const std::string& field) {
    x.text = text_of(body["pin"], field + ".pin");
    // An unknown signal fails with the names of all board signals listed.
    if (!find_board_signal(x.text)) {
        std::string list;
        for (const BoardSignal& s : board_signals()) list += std::string(list.empty() ? "" : ", ") + s.name;
        fail(field + ".pin", "must be one of " + list);
    }
    if (!body.contains("level")) fail(field + ".level", "is missing");
    const ordered_json& l = body["level"];
    // Names starting with LED also take lit/dark, and BEEP takes sounding/silent; these set
    // indicator, so state describes the indicator rather than the raw level.
    const bool led = x.text.rfind("LED", 0) == 0, beep = x.text == "BEEP";
    if (l == "high" || l == "low") {
        x.state = l == "high";
    } else if (led && (l == "lit" || l == "dark")) {
        x.indicator = true;
        x.state = l == "lit";
    } else if (beep && (l == "sounding" || l == "silent")) {
        x.indicator = true;
        x.state = l == "sounding";
    } else {
        fail(field + ".level", std::string("must be \"high\" or \"low\"") +
                                   (led ? ", \"lit\" or \"dark\"" : beep ? ", \"sounding\" or \"silent\"" : ""));
    }
}

void parse_report(Expectation& x, const ordered_json& body, const std::string& field) {
    const ordered_json& r = body["report"];
    if (r.is_number()) {
        const double cm = r.get<double>();
        // 42 gives report_cm 42, while 3.5, -1 and 70000 all fail here.
        if (!r.is_number_integer() || cm < 0 || cm > 65535) fail(field + ".report", "must be a whole number of cm");
        x.report_cm = static_cast<int>(cm);
    } else if (r == "no echo" || r == "out of range") {
        x.text = r.get<std::string>();
    } else {
        fail(field + ".report", "must be a distance in cm, \"no echo\" or \"out of range\"");
    }
    if (body.contains("tolerance")) {
        const ordered_json& t = body["tolerance"];
        // A tolerance is refused when the report is a text, because report_cm is then empty.
        if (!x.report_cm) fail(field + ".tolerance", "goes with a distance only");
        if (!t.is_number_integer() || t.get<long long>() < 0 || t.get<long long>() > 65535)
            fail(field + ".tolerance", "must be a whole number of cm, 0 or more");
        x.tolerance = t.get<int>();
    }
}

}  // namespace

bool Expectation::matches(const std::string& line) const {
    // A compiled pattern takes precedence and may match anywhere in the line; otherwise the text
    // must occur as a substring.
    if (pattern) return std::regex_search(line, *pattern);
    return line.find(text) != std::string::npos;
}

Expectation parse_expectation(const ordered_json& body, bool wait, const std::string& field) {
    if (!body.is_object()) fail(field, "must be an object");
    const KindInfo* info = nullptr;
    int found = 0;
    // Counts the kind names present as keys; info points at the last one found, which is used only
    // when exactly one was.
    for (const KindInfo& k : kinds())
        if (body.contains(k.name)) info = &k, ++found;
    if (found != 1) {
        std::string list;
        for (const KindInfo& k : kinds()) list += std::string(list.empty() ? "" : ", ") + "\"" + k.name + "\"";
        fail(field, "needs exactly one of " + list);
    }
    Expectation x;
    x.kind = info->kind;
    x.wait = wait;
    // Checked before the field list, so a wait on no_serial fails on its kind even when other
    // fields are wrong too.
    if (wait && x.absence()) fail(field + "." + info->name, "is not something to wait for");

    // The fields this kind takes: its own, its extras, and its window ("timeout" for a wait).
    const std::string windows = info->windows;
    std::vector<std::string> allowed = info->extras;
    allowed.push_back(info->name);
    if (wait) {
        allowed.push_back("timeout");
    } else {
        if (windows == "within" || windows == "both") allowed.push_back("within");
        if (windows == "for" || windows == "both") allowed.push_back("for");
    }
    // Any key outside the allowance fails, e.g. "for" on a serial expectation gives
    // "events[3].expect.for: is not a field of a "serial" expectation".
    for (const auto& [key, value] : body.items()) {
        (void)value;
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            fail(field + "." + key, std::string("is not a field of a \"") + info->name + "\" " +
                                        (wait ? "wait" : "expectation"));
    }
    // Only kinds whose windows are "both" can reach this with both keys, since the others allow at
    // most one.
    if (body.contains("within") && body.contains("for")) fail(field, "takes \"within\" or \"for\", not both");

    const std::string own = field + "." + info->name;
    switch (x.kind) {
    case Kind::Serial:
    case Kind::NoSerial:
        x.text = text_of(body[info->name], own);
        break;
    case Kind::SerialMatch:
    case Kind::NoSerialMatch:
        x.text = text_of(body[info->name], own);
        try {
            // Compiled once here with ECMAScript syntax; a compile failure becomes a SceneError
            // carrying the library's message.
            x.pattern = std::make_shared<const std::regex>(x.text, std::regex::ECMAScript);
        } catch (const std::regex_error& e) {
            fail(own, std::string("is not a regular expression (") + e.what() + ")");
        }
        break;
    case Kind::Pin:
        parse_pin(x, body, field);
        break;
    case Kind::Alarm:
        if (!body["alarm"].is_boolean()) fail(own, "must be true or false");
        x.state = body["alarm"].get<bool>();
        break;
    case Kind::Buzzer:
        if (body["buzzer"] != "sounding" && body["buzzer"] != "silent") fail(own, "must be \"sounding\" or \"silent\"");
        x.state = body["buzzer"] == "sounding";
        break;
    case Kind::Var:
        x.text = text_of(body["var"], own);
        if (!body.contains("equals")) fail(field + ".equals", "is missing");
        if (!body["equals"].is_number_integer()) fail(field + ".equals", "must be a whole number");
        // Unsigned and signed JSON integers are each read through their own type before landing in
        // the 64-bit field.
        x.equals = body["equals"].is_number_unsigned() ? static_cast<std::int64_t>(body["equals"].get<std::uint64_t>())
                                                       : body["equals"].get<std::int64_t>();
        break;
    case Kind::Report:
        parse_report(x, body, field);
        break;
    }

    // Order matters: a wait is always Within, with its timeout or 10 s. An explicit within or for
    // comes next, then an absence with neither runs to the end. A serial or report kind defaults
    // to Within 10 s, and pin, alarm, buzzer and var with no window stay Instant.
    if (wait) {
        x.window = Window::Within;
        // The 10 s default becomes 1e13 units.
        x.length = body.contains("timeout") ? seconds_of(body["timeout"], field + ".timeout")
                                            : static_cast<Time>(kDefaultWindow * 1e12);
    } else if (body.contains("within")) {
        x.window = Window::Within;
        x.length = seconds_of(body["within"], field + ".within");
    } else if (body.contains("for")) {
        x.window = Window::Throughout;
        x.length = seconds_of(body["for"], field + ".for");
    } else if (x.absence()) {
        x.window = Window::ToEnd;
    } else if (x.about_lines()) {
        x.window = Window::Within;
        x.length = static_cast<Time>(kDefaultWindow * 1e12);
    }
    return x;
}

}  // namespace varnel::sim
