// The JUnit XML report CI systems read: a test suite per scene, a test case per expectation and
// wait, the serial log as the suite's system-out (its tail, saying how many bytes were cut before it).
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/scene_result.h"

namespace varnel::sim {

void write_junit(std::ostream& out, const std::vector<SceneResult>& scenes);
// Text as XML character data or attribute value: markup escaped, and bytes XML cannot carry (control
// characters, bytes that are not ASCII) written as "\xNN", so that any serial log stays well-formed.
std::string xml_escape(std::string_view text);

}  // namespace varnel::sim
