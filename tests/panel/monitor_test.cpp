// The monitor console as a user or a script drives it: lines in, one answer line each, from standard
// input or a Unix socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "read_file.h"
#include "panel_fixture.h"
#include "run_command.h"
#include "temp_folder.h"
#include "wait_until.h"

namespace varnel::sim::test {
namespace {

using namespace std::chrono_literals;

const std::string kSim = std::string(VARNEL_OUT_DIR) + "/varnel-sim";

using varnel::test::read_file;

TEST(Monitor, AnswersEachLineFromStandardInputAndEndsWithIt) {
    const varnel::test::TempFolder folder("varnel-monitor");
    const std::string serial = folder.file("serial.txt");
    // The lines on a pipe, all written and its end closed before the run, as printf's in a shell
    // pipeline would be.
    int lines_in[2];
    ASSERT_EQ(pipe2(lines_in, O_CLOEXEC), 0);
    const std::string typed = "distance 42\ntime\njump 3\n\ndistance 5000\nhelp\npress KEY2 0.6\n";
    ASSERT_EQ(::write(lines_in[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ::close(lines_in[1]);
    varnel::test::RunOptions piped;
    piped.input_fd = lines_in[0];
    const auto r = varnel::test::run_program({kSim, "--monitor", "--serial", serial, firmware_elf()}, piped);
    ::close(lines_in[0]);
    EXPECT_EQ(r.status, 0) << r.out;
    std::istringstream lines(r.out);
    std::vector<std::string> answers;
    for (std::string l; std::getline(lines, l);) answers.push_back(l);
    ASSERT_EQ(answers.size(), 6u) << r.out;  // the empty line gets no answer
    EXPECT_EQ(answers[0].rfind("ok at ", 0), 0u) << answers[0];
    EXPECT_EQ(answers[1].back(), 's') << answers[1];
    EXPECT_EQ(answers[2], "error: unknown command \"jump\" (see help)");
    EXPECT_EQ(answers[3], "error: distance: must be between 0 and 1000");
    EXPECT_NE(answers[4].find("press KEY1|KEY2"), std::string::npos);
    EXPECT_EQ(answers[5].rfind("ok at ", 0), 0u) << answers[5];
}

TEST(Monitor, AUnixSocketTakesLinesWhileTheSerialLineHasStdio) {
    const varnel::test::TempFolder folder("varnel-monitor");
    const std::string path = folder.file("monitor.sock");
    const std::string serial = folder.file("serial.txt");
    varnel::test::CommandResult run;
    std::thread sim([&] {
        varnel::test::RunOptions no_input;
        no_input.input = "/dev/null";
        run = varnel::test::run_program(
            {kSim, "--monitor", "unix:" + path, "--speed", "8", "--seconds", "240", "--serial", serial, firmware_elf()}, no_input);
    });
    int fd = -1;
    for (int i = 0; i < 5000 && fd < 0; ++i) {  // 10 s at most
        if (i) std::this_thread::sleep_for(2ms);
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path.copy(a.sun_path, sizeof a.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ASSERT_GE(fd, 0) << "no socket at " << path;
    auto say = [&](const std::string& line) {
        const std::string l = line + "\n";
        EXPECT_EQ(::write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
        std::string answer;
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
        return answer;
    };
    EXPECT_EQ(say("distance 12").rfind("ok at ", 0), 0u);
    EXPECT_EQ(say("type hi\\r").rfind("ok at ", 0), 0u);
    EXPECT_EQ(say("fault meteor").rfind("error: fault: must be one of", 0), 0u);
    EXPECT_EQ(say("speed warp").rfind("error: speed: must be \"realtime\", \"fast\" or a number", 0), 0u);
    EXPECT_EQ(say("speed 32").rfind("ok at ", 0), 0u);
    // The board reports the new distance within a cycle or two (at 32 times real time: 16 ms a
    // cycle, and 7.5 s of wall time before its 240 s end).
    varnel::test::wait_until([&] { return read_file(serial).find("distance:12 cm") != std::string::npos; }, 10s, 2ms);
    EXPECT_EQ(say("quit"), "bye");
    ::close(fd);
    sim.join();
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string out = read_file(serial);
    EXPECT_NE(out.find("distance:12 cm"), std::string::npos) << out;
    EXPECT_NE(out.find("hi"), std::string::npos) << out;  // the echo
    EXPECT_NE(::access(path.c_str(), F_OK), 0);            // the socket is gone
}

}  // namespace
}  // namespace varnel::sim::test
