// varnel-sim as a firmware CI runs it: scenes with expectations, exit statuses 0, 1 and 3, several
// scenes and folders of them, parallel processes, and the JUnit report.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "board_fixture.h"
#include "cli_helpers.h"

namespace varnel::sim::test {
namespace {

using CliScenes = CliTest;

const char* const kHolds = R"({"name": "near", "distance": 10.5, "events": [
    {"at": 0, "expect": {"report": 10}},
    {"wait": {"serial": "distance:10 cm"}},
    {"expect": {"alarm": true}}]})";
// A scene with one failing check. Its name holds XML-special characters and quotes, so the summary
// and the JUnit report must carry them through. The typed bytes include control bytes and bytes
// above 127, which later show up escaped in the report's serial log. The alarm check at 0.1 s with
// a "within" of 1.0 fails at 0.1 + 1.0 = 1.1 s, because 50 cm raises no alarm. The serial check
// holds.
const char* const kFails = R"({"name": "far <&> \"quoted\"", "distance": 50.5, "events": [
    {"at": 0.2, "type": [0, 1, 27, 60, 38, 200, 255, 13, 10]},
    {"at": 0.1, "expect": {"alarm": true, "within": 1.0}},
    {"at": 0.1, "expect": {"serial": "distance:50 cm", "within": 1.0}}]})";

// Exit status 0 means every check of every scene held, and 3 means at least one failed. Each scene
// gets a PASS or FAIL line, and a total line follows.
TEST_F(CliScenes, ExitStatusSaysWhetherEveryExpectationHeld) {
    Result r = sim("--serial /dev/null --scene " + scene_file("holds.json", kHolds) + " " + firmware_elf());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("PASS  near: 3 checks held"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 passed, 0 failed"), std::string::npos) << r.out;

    // The same options with the failing scene. The type event is not a check, so the scene counts
    // 2 checks.
    r = sim("--serial /dev/null --scene " + scene_file("fails.json", kFails) + " " + firmware_elf());
    EXPECT_EQ(r.status, 3) << r.out;
    // The scene, the expectation as written, the virtual time, and what was seen instead.
    EXPECT_NE(r.out.find("FAIL  far <&> \"quoted\": events[1] at 1.100000 s\n"
                         "      expected {\"at\":0.1,\"expect\":{\"alarm\":true,\"within\":1.0}}\n"
                         "      seen     the alarm off all through 1 s; last serial lines: \"distance:50 cm\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("FAIL  far <&> \"quoted\": 1 of 2 checks failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0 passed, 1 failed"), std::string::npos) << r.out;
}

// A scene that breaks a rule ends the run with status 1 before any firmware runs. The message
// names the file, the event index and the field path.
TEST_F(CliScenes, BadExpectationsAreRefusedBeforeAnythingRuns) {
    struct Case {
        std::string scene;
        const char* says;
    };
    // The file path comes just before ".json:", so each expected text starts at the file's
    // extension and then names the field.
    const Case cases[] = {
        {R"({"events": [{"at": 1, "expect": {"colour": "red"}}]})", ".json: events[0].expect: needs exactly one of"},
        {R"({"events": [{"at": 1, "distance": 5}, {"expect": {"var": "Dis_down", "equals": 1}}]})",
         ".json: events[1].expect.var: the image has no variable Dis_down"},
        {R"({"events": [{"expect": {"serial_match": "[0-9", "within": 1}}]})",
         ".json: events[0].expect.serial_match: is not a regular expression"},
        {R"({"events": [{"expect": {"no_serial": "no echo"}}]})", "needs \"cycles\" or \"seconds\""},
    };
    // A good scene named first does not run either: every scene is checked before the first runs.
    const std::string good = scene_file("good.json", kHolds);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string bad = scene_file("bad" + std::to_string(i) + ".json", cases[i].scene);
        const Result r = sim("--scene " + good + " --scene " + bad + " " + firmware_elf());
        EXPECT_EQ(r.status, 1) << cases[i].scene << "\n" << r.out;
        EXPECT_NE(r.out.find(cases[i].says), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(bad), std::string::npos) << "names the file\n" << r.out;
        // With no --serial, the serial output goes to stdout. Any report line there would mean a
        // scene ran.
        EXPECT_EQ(r.out.find("distance:"), std::string::npos) << "nothing ran\n" << r.out;
    }
}

// A --scene folder is expanded to the *.json files it holds. The output and the report keep the
// order in which the scenes are named, with or without parallel runs.
TEST_F(CliScenes, SeveralScenesAndFoldersInOrderInParallelTooWithAJUnitReport) {
    const std::string dir = temp_path("scene-folder");
    std::filesystem::create_directories(dir);
    // b-fails is written before a-holds, yet "near" is expected before "far". The folder's scenes
    // therefore run in name order, not in the order the files were made. notes.txt is skipped,
    // giving 3 suites in all.
    scene_file("scene-folder/b-fails.json", kFails);
    scene_file("scene-folder/a-holds.json", kHolds);
    scene_file("scene-folder/notes.txt", "not a scene");
    // A scene with no events and no checks still passes, and it stops after 2 cycles.
    const std::string third = scene_file("third.json", R"({"name": "third", "cycles": 2})");
    const std::string args = "--scene " + dir + " --scene " + third + " " + firmware_elf();
    const std::string xml1 = temp_path("report1.xml"), xml2 = temp_path("report2.xml");
    const Result one = sim("--junit " + xml1 + " " + args);
    // The same arguments run as two parallel processes. The exit status is still 3, because one
    // scene fails.
    const Result two = sim("-j 2 --junit " + xml2 + " " + args);
    EXPECT_EQ(one.status, 3) << one.out;
    EXPECT_EQ(two.status, 3) << two.out;
    // The same output either way: the serial lines and summaries in the order the scenes were named.
    EXPECT_EQ(one.out, two.out);
    // The summaries must come in the order near, far, third, then the total. The total counts 2
    // passed and 1 failed.
    const std::size_t near = one.out.find("PASS  near"), far = one.out.find("FAIL  far"),
                      last = one.out.find("PASS  third: 0 checks held"), total = one.out.find("2 passed, 1 failed\n");
    EXPECT_LT(near, far) << one.out;
    EXPECT_LT(far, last) << one.out;
    EXPECT_LT(last, total) << one.out;
    // The time attributes hold wall time, which differs between the two runs. They are removed
    // before the reports are compared.
    const std::regex wall_time(" time=\"[0-9.]+\"");
    EXPECT_EQ(std::regex_replace(slurp(xml1), wall_time, ""), std::regex_replace(slurp(xml2), wall_time, ""));

    // Well-formed for an XML parser, whatever bytes the serial log holds; the counts and the failure.
    const std::string check = std::string() +
        "import sys, xml.etree.ElementTree as ET\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "suites = root.findall('testsuite')\n"
        "print(root.get('tests'), root.get('failures'), len(suites))\n"
        "print([s.get('name') for s in suites])\n"
        "print([len(s.findall('testcase')) for s in suites])\n"
        "f = suites[1].find('testcase/failure')\n"
        "print(f.get('message')[:40])\n"
        "print(repr(suites[1].find('system-out').text[:42]))\n";
    // python3 -S skips the site module. The script reads the report given as sys.argv[1].
    const Result py = varnel::test::run_program({"/usr/bin/python3", "-S", "-c", check, xml1});
    EXPECT_EQ(py.status, 0) << py.out;
    // There are 5 tests, 3 + 2 + 0 checks, with 1 failure and 3 suites. The failure message opens
    // with the virtual time. In system-out, the line ends stay real, the bytes XML cannot hold
    // appear as the text \xNN, and < and & come back unchanged.
    EXPECT_EQ(py.out,
              "5 1 3\n"
              "['near', 'far <&> \"quoted\"', 'third']\n"
              "[3, 2, 0]\n"
              "at 1.100000 s: the alarm off all through\n"
              "'\\r\\ndistance:50 cm\\r\\n\\\\x00\\\\x01\\\\x1B<&\\\\xC8\\\\xFF\\r\\n'\n");
}

}  // namespace
}  // namespace varnel::sim::test
