// Scene text to a document: the document nlohmann's own parser makes (or its message), strings taken
// from the parser rather than copied, from a string or from a file read as it is parsed.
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

// What nlohmann's own parser makes of a text: its document, or the refusal a scene gives for it.
std::string nlohmann_reading(const std::string& text) {
    try {
        return ordered_json::parse(text).dump();
    } catch (const nlohmann::json::exception& e) {
        return std::string("scene: not valid JSON (") + e.what() + ")";
    }
}

// Texts at the edges of JSON, where two parsers could part: each gives nlohmann's document or its
// very message, from a string and from a file (some across the seam of the file's 64 KiB pieces).
TEST(SceneJson, EdgesOfJsonGiveNlohmannsDocumentOrItsMessage) {
    const std::string seam(65'533, 'a');  // after `["`, the next byte is the piece's last
    const std::string texts[] = {
        // Around the document: a byte order mark, whitespace, text after it, nothing at all.
        "\xEF\xBB\xBF{\"a\": 1}", "{}\n\t \r", "{} x", "{}{}", "1 2", "", " ", "nul", "tru", "true",
        // Numbers: signs, the edges of 64 bits, exponents, overflow and underflow, bad forms.
        "[-0, 0, -0.0, 0.0, 1E+2, 0.1e-5, 2.5e-3, 1e-400, 123456789012345678901234567890]",
        "[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]",
        "[4.9e-324, 2e-324, 2.2250738585072011e-308, 1.7976931348623157e308, 0.30000000000000004, 0.1, "
        "3.14159265358979323846264338327950288, 9007199254740993, 9007199254740993.0, 1e23, 8.5e-5]",
        "[1e400]", "[-1e400]", "[1.7976931348623159e308]", "01", "1.", ".5", "-", "+1", "1e", "--1", "0x10", "NaN", "[Infinity]",
        // Strings: escapes, surrogates, UTF-8 that is not, control characters.
        R"(["\ud83d\ude00", "\uD83D\uDE00", "\u0000", "\/\b\f\n\r\t\"\\"])", R"("\ud800")", R"("\udc00")",
        R"("\ud83d x")", R"("\ud83d\u0041")", R"("a\x")", R"("\u12")", "\"\xed\xa0\x80\"", "\"\xc0\x80\"",
        "\"\xe0\x80\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\"\xc3\"", "\"\x01\"", "\"\x7f\"",
        "\"tab\tin\"", "\"\xff\"",
        // Structure: unclosed, missing, extra, comments, deep.
        "[", R"({"a"})", R"({"a":})", "[1,]", "{,}", "/* c */ {}", "[1] // c", "[1 2]", R"({"a" 1})", "]",
        std::string(2000, '[') + std::string(2000, ']'), std::string(2000, '[') + std::string(1999, ']'),
        // Across the seam of the file's pieces: a character, an escape, a bad byte, a number.
        "[\"" + seam + "\xc3\xa9\"]", "[\"" + seam + "\\u00e9\"]", "[\"" + seam + "\xc3\xff\"]",
        "[" + std::string(65'533, ' ') + "12345.5e1, -7]",
    };
    const varnel::test::TempFolder folder("varnel-scene-json-edges");
    const std::string path = folder.file("doc.json");
    auto reading = [](auto&& parse) {
        try {
            return parse().dump();
        } catch (const SceneError& e) {
            return std::string(e.what());
        }
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        const std::string want = nlohmann_reading(text);
        EXPECT_EQ(reading([&] { return parse_scene_json(text, "scene"); }), want);
        std::ofstream(path, std::ios::binary) << text;
        InputFileReader file(path, kMaxSceneFileSize);
        EXPECT_EQ(reading([&] { return parse_scene_json(file, "scene"); }), want);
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
