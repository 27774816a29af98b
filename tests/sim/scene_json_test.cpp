// Scene text to a document: the document nlohmann's own parser makes, strings taken from the parser
// rather than copied, from a string or from a file read as it is parsed.
#include <gtest/gtest.h>

#include <fstream>

#include "board/scene.h"
#include "board/scene_json.h"
#include "core/input_file.h"
#include "temp_folder.h"

namespace varnel::sim {
namespace {

using nlohmann::ordered_json;

// Strings short and long beside each other, the long ones (which fill much of the room given to the
// parser's buffer and are taken whole) before, between and after short ones, in keys, arrays and
// nested objects, with escapes that shrink them.
std::vector<std::string> documents() {
    const std::string big(300'000, 'x'), half(150'000, 'h');
    std::string escaped;
    for (int i = 0; i < 20'000; ++i) escaped += "\\u00e9\\ud83d\\ude00\\n";
    return {
        R"({"events": [{"at": 0.1, "type": ")" + big + R"("}, {"at": 2, "press": "KEY1"}]})",
        R"({"name": "a", "events": [{"at": 1, "type": ")" + big + R"("}, {"at": 2, "type": ")" + half +
            R"("}, {"at": 3, "type": "ok"}, {"at": 4, "type": ")" + half + R"("}]})",
        R"({")" + big + R"(": 1, "b": [")" + big + R"(", "", "c", {"d": ")" + half + R"("}], "e": "f"})",
        R"(["short", ")" + escaped + R"(", "after", [[], {}, [null, true, false, -3, 18446744073709551615, 2.5e-3]]])",
        "\"" + big + "\"",
        "42",
        R"({"a": {"b": {"c": {"d": ["deep", {"e": "st"}]}}}, "z": 0})",
    };
}

TEST(SceneJson, BuildsTheDocumentNlohmannWouldFromTextAndFromAFile) {
    const varnel::test::TempFolder folder("varnel-scene-json");
    const std::string path = folder.file("doc.json");
    for (const std::string& text : documents()) {
        SCOPED_TRACE(text.substr(0, 60));
        const ordered_json want = ordered_json::parse(text);
        const ordered_json from_text = parse_scene_json(text, "scene");
        EXPECT_EQ(from_text, want);
        EXPECT_EQ(from_text.dump(), want.dump()) << "keys in their written order";
        std::ofstream(path, std::ios::binary) << text;
        InputFileReader file(path, kMaxSceneFileSize);
        EXPECT_EQ(parse_scene_json(file, "scene").dump(), want.dump());
    }
}

// A file that turns out larger than its bound as it is read is refused for its size, as a file read
// whole before parsing would have been, even where its JSON went wrong first.
TEST(SceneJson, AFileIsRefusedForItsSizeBeforeItsJson) {
    const std::string path = "/proc/self/environ";  // says it is empty; not JSON
    try {
        InputFileReader file(path, 16);
        parse_scene_json(file, "scene");
        ADD_FAILURE() << "accepted";
    } catch (const SceneError& e) {
        ADD_FAILURE() << "refused for its JSON: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "is larger than 16 bytes");
    }
    InputFileReader file(path, 1 << 20);
    EXPECT_THROW(parse_scene_json(file, "scene"), SceneError);
}

}  // namespace
}  // namespace varnel::sim
