/*
 * write_junit walks the scenes twice. The first pass sums checks, failures, scenes with an error
 * and wall time for the root element. The second pass writes each scene as a testsuite: a scene
 * that could not run gets an extra "run" testcase carrying its error, and then comes one testcase
 * per check. Every scene string passes through xml_escape, and every time through seconds.
 */
#include "app/junit.h"

#include <cstdio>

#include "world/trace.h"

namespace varnel::sim {

namespace {

// Times are written with three decimals, so 1.23456 s becomes "1.235".
std::string seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
}

}  // namespace

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The range test and the hex use this unsigned copy, so a byte such as 0xC3 is 195 even
        // where char is signed and prints as "\xC3".
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // These three become character references so they survive in attribute values, where XML
        // would turn a literal one into a space.
        case '\r': out += "&#13;"; break;
        case '\n': out += "&#10;"; break;
        case '\t': out += "&#9;"; break;
        default:
            // Each remaining byte is escaped on its own, so a two-byte UTF-8 character turns into
            // two "\xNN" groups.
            if (b < 0x20 || b >= 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", b);
                out += hex;
            } else {
                out.push_back(c);
            }
        }
    }
    return out;
}

void write_junit(std::ostream& out, const std::vector<SceneResult>& scenes) {
    // tests counts checks only; errors counts one per scene whose error is not empty.
    std::size_t tests = 0, failures = 0, errors = 0;
    double wall = 0;
    for (const SceneResult& s : scenes) {
        tests += s.checks.size();
        failures += static_cast<std::size_t>(s.failures());
        errors += s.error.empty() ? 0 : 1;
        wall += s.wall_seconds;
    }
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<testsuites name=\"varnel-sim\" tests=\"" << tests << "\" failures=\"" << failures << "\" errors=\""
        << errors << "\" time=\"" << seconds(wall) << "\">\n";
    for (const SceneResult& s : scenes) {
        out << "  <testsuite name=\"" << xml_escape(s.name) << "\" tests=\"" << s.checks.size() << "\" failures=\""
            << s.failures() << "\" errors=\"" << (s.error.empty() ? 0 : 1) << "\" time=\"" << seconds(s.wall_seconds)
            << "\"" << (s.path.empty() ? "" : " file=\"" + xml_escape(s.path) + "\"") << ">\n";
        if (!s.error.empty()) {
            out << "    <testcase name=\"run\" classname=\"" << xml_escape(s.name) << "\">\n"
                << "      <error message=\"" << xml_escape(s.error) << "\"/>\n"
                << "    </testcase>\n";
        }
        for (const CheckResult& c : s.checks) {
            out << "    <testcase name=\"" << xml_escape(c.where + " " + c.written) << "\" classname=\""
                << xml_escape(s.name) << "\"";
            if (c.passed) {
                out << "/>\n";
                continue;
            }
            // The failure message gives the time of the check and what was seen; the body repeats
            // it after the written expectation.
            const std::string message = "at " + Trace::seconds(c.when) + ": " + c.seen;
            out << ">\n      <failure message=\"" << xml_escape(message) << "\">" << xml_escape(c.written) << "\n"
                << xml_escape(message) << "</failure>\n    </testcase>\n";
        }
        out << "    <system-out>";
        // serial_cut is the number of bytes dropped before the kept tail. The note names it and
        // the kept size, then ends with a "&#10;" written unescaped so it stays a newline
        // reference.
        if (s.serial_cut)
            out << "[varnel-sim: the first " << s.serial_cut << " bytes of the serial output are cut; the last "
                << s.serial.size() << " follow]&#10;";
        out << xml_escape(s.serial) << "</system-out>\n  </testsuite>\n";
    }
    out << "</testsuites>\n";
}

}  // namespace varnel::sim
