/*
 * Turns what a user or a test sends during a run into a Control. The input is either a JSON
 * message or a monitor-console line, which monitor_line_to_message first turns into the same JSON.
 * parse_control picks exactly one meaning: a run control handled by run_control, a key held until
 * released, or otherwise a scene event parsed by the scene parser. A message and a scene event are
 * therefore checked by the same code. Every rejection throws ControlError through fail, with text
 * naming the field and what it accepts.
 */
#include "board/control.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnel::sim {

namespace {

using nlohmann::json;

// Being noreturn lets key_of and the catch blocks end without a return after calling it.
[[noreturn]] void fail(const std::string& what) { throw ControlError(what); }

// The run controls, each with the fields it may have besides its own.
const std::map<std::string, std::vector<std::string>>& control_kinds() {
    static const std::map<std::string, std::vector<std::string>> kinds = {
        {"release", {}}, {"clear", {}}, {"clock", {}},
        {"reset", {}}, {"pause", {}},   {"speed", {}}, {"time", {}},
    };
    return kinds;
}

// The names come out quoted and comma-separated: the scene event kinds first, then the run
// controls in the map's alphabetical order ("clear", "clock", "pause", …).
std::string all_kinds() {
    std::vector<std::string> names = scene_event_kinds();
    for (const auto& [name, extras] : control_kinds()) names.push_back(name);
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "\"" : ", \"") + n + "\"";
    return list;
}

// The match is exact and case-sensitive; the monitor upper-cases key words before they get here.
int key_of(const json& v, const std::string& field) {
    if (v == "KEY1") return 1;
    if (v == "KEY2") return 2;
    fail(field + ": must be \"KEY1\" or \"KEY2\"");
}

bool must_be_bool(const json& v, const std::string& field) {
    if (!v.is_boolean()) fail(field + ": must be true or false");
    return v.get<bool>();
}

Control run_control(const json& m, const std::string& kind) {
    // A run control is the message's only field: {"reset": true, "at": 1} is refused.
    if (m.size() != 1) fail(kind + ": takes no other fields");
    const json& v = m.at(kind);
    Control c;
    if (kind == "release") {
        c.kind = Control::Kind::Release;
        c.key = key_of(v, kind);
    } else if (kind == "clear") {
        static const std::map<std::string, Fault> clearable = {
            {"disconnect", Fault::Disconnect}, {"echo_stuck_high", Fault::EchoStuckHigh},
            {"late_echo", Fault::LateEcho},    {"ignore_triggers", Fault::IgnoreTriggers},
            {"tx_stuck", Fault::TxStuck},
        };
        // The error lists the names in map order: disconnect, echo_stuck_high, ignore_triggers,
        // late_echo, tx_stuck.
        if (!v.is_string() || !clearable.count(v.get<std::string>())) {
            std::string list;
            for (const auto& [name, f] : clearable) list += (list.empty() ? "" : ", ") + name;
            fail("clear: must be one of " + list);
        }
        c.kind = Control::Kind::Clear;
        c.fault = clearable.at(v.get<std::string>());
    } else if (kind == "clock") {
        // The scene's own clock field, read by the scene parser so that both say the same.
        c.kind = Control::Kind::Clock;
        try {
            // The value is wrapped as a one-field scene, and the scene's error text is thrown
            // again as a ControlError.
            const Scene s = parse_scene(json{{"clock", v}});
            c.flag = s.crystal_dead;
            c.pll_late = s.pll_lock_delay;
        } catch (const SceneError& e) {
            fail(e.what());
        }
    } else if (kind == "reset" || kind == "time") {
        // Only JSON true is accepted.
        if (v != true) fail(kind + ": must be true");
        c.kind = kind == "reset" ? Control::Kind::Reset : Control::Kind::Time;
    } else if (kind == "pause") {
        c.kind = Control::Kind::Pause;
        // true pauses the run and false resumes it; the monitor's "resume" sends false.
        c.flag = must_be_bool(v, kind);
    } else {  // speed
        c.kind = Control::Kind::Speed;
        c.pace = parse_pace(v);
    }
    return c;
}

// A word that is a number stands for the number: "speed 4" is {"speed": 4}.
json speed_value(const std::string& word) {
    // "4" becomes 4 and "fast" stays a string. "4x" also stays a string, which parse_pace then
    // refuses. The empty check is needed because strtod leaves end at the start, which would read
    // an empty word as 0.
    char* end = nullptr;
    const double n = std::strtod(word.c_str(), &end);
    if (!word.empty() && *end == '\0') return n;
    return word;
}

// ---- the monitor console's words ----

std::vector<std::string> words_of(std::string_view line) {
    std::vector<std::string> words;
    std::istringstream in{std::string(line)};
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

double number_word(const std::string& w, const std::string& what) {
    char* end = nullptr;
    const double d = std::strtod(w.c_str(), &end);
    // This refuses trailing text ("12cm"), an empty word, and non-finite results such as "inf",
    // "nan" or "1e400", which overflows to infinity.
    if (w.empty() || *end != '\0' || !std::isfinite(d)) fail(what + ": \"" + w + "\" is not a number");
    return d;
}

std::string upper(std::string s) {
    // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values,
    // which is undefined.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The text after "type ", with \r \n \t \\ and \xHH standing for the bytes they name.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash that is the last character is kept as itself.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out.push_back(s[i]);
            continue;
        }
        const char e = s[++i];
        switch (e) {
        case 'r': out.push_back('\r'); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case '\\': out.push_back('\\'); break;
        case 'x': {
            // A missing digit counts as invalid, so "\x4" at the end of the text fails instead of
            // reading past it.
            const int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
            const int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) fail("type: \\x needs two hex digits");
            // "\x1b" gives 1 * 16 + 11 = 27.
            out.push_back(static_cast<char>(hi * 16 + lo));
            // This skips the two digits; the loop's own ++i then moves past the second one.
            i += 2;
            break;
        }
        default: fail(std::string("type: unknown escape \\") + e);
        }
    }
    return out;
}

// w[0] is always the command word, so the error names it.
void at_most(const std::vector<std::string>& w, std::size_t n) {
    if (w.size() > n) fail(w[0] + ": too many words (see help)");
}

void at_least(const std::vector<std::string>& w, std::size_t n) {
    if (w.size() < n) fail(w[0] + ": missing a value (see help)");
}

}  // namespace

// The first member is true only for "fast". "realtime" gives a factor of 1, and a number n gives a
// factor of n. The comparison is written negated so that NaN fails as well.
Pace parse_pace(const json& v) {
    if (v == "fast") return {true, 1.0};
    if (v == "realtime") return {false, 1.0};
    if (!v.is_number() || !(v.get<double>() >= kMinSpeed && v.get<double>() <= kMaxSpeed)) {
        std::ostringstream rule;
        rule << "speed: must be \"realtime\", \"fast\" or a number from " << kMinSpeed << " to " << kMaxSpeed
             << " (times real time)";
        fail(rule.str());
    }
    return {false, v.get<double>()};
}

Pace parse_pace(std::string_view word) { return parse_pace(speed_value(std::string(word))); }

Control parse_control(const json& m) {
    if (!m.is_object()) fail("a message must be a JSON object");
    // More than one run control, or a run control alongside a scene event field, is refused. So is
    // a message with neither.
    std::string found;
    for (const auto& [name, extras] : control_kinds())
        if (m.contains(name)) {
            if (!found.empty()) fail("a message has exactly one of " + all_kinds());
            found = name;
        }
    if (!found.empty()) {
        for (const std::string& k : scene_event_kinds())
            if (m.contains(k)) fail("a message has exactly one of " + all_kinds());
        return run_control(m, found);
    }
    const std::vector<std::string> events = scene_event_kinds();
    if (std::none_of(events.begin(), events.end(), [&](const std::string& k) { return m.contains(k); }))
        fail("a message has exactly one of " + all_kinds());
    Control c;
    // {"press": "KEY1", "hold": true}: down until a release.
    if (m.contains("press") && m.contains("hold") && m["hold"].is_boolean()) {
        if (m.size() != 2) fail("press: a key held until released takes no other fields");
        // A hold of false is refused here rather than read as a plain press.
        if (m["hold"] != true) fail("hold: must be seconds, or true for held until released");
        c.kind = Control::Kind::Hold;
        c.key = key_of(m["press"], "press");
        return c;
    }
    c.kind = Control::Kind::Event;
    try {
        c.event = parse_scene_event(m, "message", false);
    } catch (const SceneError& e) {
        // "message.distance: …" reads as "distance: …"; the message as a whole keeps its name.
        std::string what = e.what();
        const std::string prefix = "message.";
        // The "message." prefix is stripped, so "message.distance: …" reads as "distance: …".
        fail(what.compare(0, prefix.size(), prefix) == 0 ? what.substr(prefix.size()) : what);
    }
    return c;
}

json parse_message(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const json::parse_error&) {
        // Plain syntax errors end up here.
        fail("not a JSON message");
    } catch (const json::exception&) {  // a number beyond a double, e.g. 1e400
        fail("a number in the message is out of range");
    }
}

Control parse_control(std::string_view text) { return parse_control(parse_message(text)); }

json monitor_line_to_message(std::string_view line) {
    const auto first = line.find_first_not_of(" \t");
    // A line whose first non-blank character is '{' is taken verbatim as a JSON message.
    if (first != std::string_view::npos && line[first] == '{') return parse_message(line);
    const std::vector<std::string> w = words_of(line);
    if (w.empty()) fail("an empty line (see help)");
    const std::string& cmd = w[0];
    if (cmd == "distance") {
        at_least(w, 2);
        at_most(w, 3);
        // "distance none" gives {"no_object": true}, and "distance 50 2" gives {"distance": 50,
        // "over": 2}.
        if (w[1] == "none") return {{"no_object", true}};
        json m = {{"distance", number_word(w[1], "distance")}};
        if (w.size() == 3) m["over"] = number_word(w[2], "over");
        return m;
    }
    if (cmd == "temperature") {
        at_least(w, 2);
        at_most(w, 2);
        return {{"temperature", number_word(w[1], cmd)}};
    }
    if (cmd == "press") {
        at_least(w, 2);
        at_most(w, 3);
        // The key word is upper-cased: "press key1 0.5" gives {"press": "KEY1", "hold": 0.5},
        // which parse_control sends on as a timed scene press.
        json m = {{"press", upper(w[1])}};
        if (w.size() == 3) m["hold"] = number_word(w[2], "hold");
        return m;
    }
    if (cmd == "hold") {
        at_least(w, 2);
        at_most(w, 2);
        // A boolean hold is the form that parse_control turns into Control::Kind::Hold.
        return {{"press", upper(w[1])}, {"hold", true}};
    }
    if (cmd == "release") {
        at_least(w, 2);
        at_most(w, 2);
        return {{"release", upper(w[1])}};
    }
    if (cmd == "type") {
        // Everything after "type " is the text, spaces included.
        const std::string_view rest = line.substr(line.find("type") + 4);
        const std::string text = unescape(rest.empty() ? rest : rest.substr(1));
        return {{"type", text}};
    }
    if (cmd == "fault") {
        // fault NAME [SECONDS] [field=value …], e.g. "fault late_echo 2 delay_ms=20"
        at_least(w, 2);
        // "fault late_echo 2 delay_ms=20" gives {"fault": "late_echo", "for": 2, "delay_ms": 20}.
        json m = {{"fault", w[1]}};
        for (std::size_t i = 2; i < w.size(); ++i) {
            const auto eq = w[i].find('=');
            // A bare number is taken as seconds only in the third word; anywhere later it is
            // refused.
            if (eq == std::string::npos && i == 2) {
                m["for"] = number_word(w[i], "for");
            } else if (eq != std::string::npos && eq > 0) {
                const std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
                // address stays text, and every other value must be a number. A word with an empty
                // key such as "=5" is refused.
                if (key == "address") m[key] = value;
                else m[key] = number_word(value, key);
            } else {
                fail("fault: \"" + w[i] + "\" is neither seconds nor field=value");
            }
        }
        return m;
    }
    if (cmd == "clear") {
        at_least(w, 2);
        at_most(w, 2);
        return {{"clear", w[1]}};
    }
    if (cmd == "clock") {
        // clock ok|dead [PLL_LATE_MS]
        at_least(w, 2);
        at_most(w, 3);
        // "clock dead 5" gives {"clock": {"crystal": "dead", "pll_lock_delay_ms": 5}}, which
        // run_control checks by the scene's clock rules.
        json clock = {{"crystal", w[1]}};
        if (w.size() == 3) clock["pll_lock_delay_ms"] = number_word(w[2], "pll_lock_delay_ms");
        return {{"clock", clock}};
    }
    if (cmd == "speed") {
        at_least(w, 2);
        at_most(w, 2);
        return {{"speed", speed_value(w[1])}};
    }
    // These commands take no value. "resume" becomes {"pause": false}, and the others become {cmd:
    // true}.
    if (cmd == "break" || cmd == "reset" || cmd == "pause" || cmd == "resume" || cmd == "time") {
        at_most(w, 1);
        if (cmd == "break") return {{"break", true}};
        if (cmd == "resume") return {{"pause", false}};
        return {{cmd, true}};
    }
    fail("unknown command \"" + cmd + "\" (see help)");
}

const char* monitor_help() {
    return "distance CM [OVER_S] | distance none | temperature C | press KEY1|KEY2 [HOLD_S] | hold KEY | "
           "release KEY | type TEXT (\\r \\n \\t \\xHH) | break | fault NAME [FOR_S] [field=value] | "
           "clear NAME | clock ok|dead [PLL_LATE_MS] | reset | pause | resume | speed realtime|fast|N | time | "
           "help | quit | or a JSON message";
}

}  // namespace varnel::sim
