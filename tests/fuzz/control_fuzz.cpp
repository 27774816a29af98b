// Control messages of a live run: each line of the input goes to the monitor console as a line a
// user typed, then to the board as a panel's JSON message, on a live board running the real image
// with a reader of its events. Every line gets an answer (done or refused); nothing stops the board.
// The board is paused while the lines arrive (unless one resumes it) and runs a slice after them.
// It runs in slices of 1 ms of virtual time (a live run's are 10 ms): each message is still taken
// between two slices, and a line that resumes the board costs a tenth of the running.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "board/live.h"
#include "monitor/monitor_console.h"

using namespace varnel::sim;

namespace {

constexpr std::size_t kMaxLines = 64;  // each line waits for the board's thread
constexpr Time kSlice = kMs;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    LiveOptions options;
    options.board.elf = std::string(VARNEL_OUT_DIR) + "/varnel.elf";
    options.fast = true;
    LiveBoard live(options);
    auto reader = live.events().subscribe(64);  // events are built only while someone reads
    MonitorConsole console(live, "unix:/nonexistent/varnel-fuzz.sock");  // answers only: never started
    live.run_with([](Board& b, Time slice) {
        if (slice > 0) b.run_for(std::min(slice, kSlice));
        return LiveBoard::Ran::Ran;
    });
    std::thread board([&] { live.run(); });
    while (!live.running()) std::this_thread::yield();
    // Paused, the board answers each message at once; it runs a slice with all of them at the end.
    (void)live.request({{"pause", true}});
    std::size_t at = 0;
    for (std::size_t n = 0; n < kMaxLines && at < text.size(); ++n) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string line(text.substr(at, end - at));
        at = end + 1;
        (void)console.answer(line);
        (void)live.request_text(line);
        std::vector<std::string> events;
        reader->take(events, std::chrono::milliseconds(0));
    }
    (void)live.request({{"pause", false}});
    (void)live.request({{"time", true}});
    live.stop();
    board.join();
    return 0;
}
