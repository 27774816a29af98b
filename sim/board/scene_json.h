// Scene text to a JSON document: the document nlohmann's parser makes, built as the text is read
// (by Boost.JSON's faster parser, nlohmann's for the text it refuses), keys in their written order.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace varnel::sim {

class InputFileReader;

// Any JSON error (syntax, a number too large for a double) and a key given twice in one object
// (where the last would silently win) are refused as a SceneError, named as `field`. Strings are
// taken from the parser rather than copied: a scene that types megabytes holds them once.
nlohmann::ordered_json parse_scene_json(const std::string& text, const std::string& field);
// The same for a file read as it is parsed. A file that passes its bound or cannot be read throws
// std::runtime_error (as InputFileReader does), before any JSON error in it.
nlohmann::ordered_json parse_scene_json(InputFileReader& file, const std::string& field);

}  // namespace varnel::sim
