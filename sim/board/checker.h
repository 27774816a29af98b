// Watches a board through a scene's expectations and waits: decides each as the run goes (a line
// seen, a pin changed, a window closed), starts the events after a wait when it is met, and says
// what was seen instead when one fails.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "board/scene.h"
#include "core/time.h"

namespace varnel::sim {

class Board;
class ElfImage;

struct CheckResult {
    std::string where;    // "events[3]"
    std::string written;  // the event as it stands in the scene
    bool wait = false;
    bool decided = false;
    bool passed = false;
    Time when = 0;        // virtual time of the decision (of the failure)
    std::string seen;     // a failure: what was seen instead
};

// Refuses a scene whose expectations name a variable the image lacks or cannot be read as one of
// 1, 2 or 4 bytes (SceneError naming the event and the field).
void check_symbols(const Scene& scene, const ElfImage& image);

class SceneChecker {
public:
    // Applies the scene to the board (its first segment now) and begins watching. The board and the
    // scene must outlive the checker.
    SceneChecker(Board& board, const Scene& scene);
    SceneChecker(const SceneChecker&) = delete;
    SceneChecker& operator=(const SceneChecker&) = delete;

    // No expectation or wait is left to decide but those that last to the end of the run. Cheap:
    // a run may ask before every block.
    bool settled() const noexcept { return open_ == 0; }
    // The run has ended at `end`: what lasts to the end holds; what is still open fails, with
    // `halt` (e.g. "halted in HardFault_Handler") as the reason when the firmware halted.
    void finish(Time end, const std::string& halt = {});

    // One per expectation and wait, in the order they happen.
    const std::vector<CheckResult>& results() const noexcept { return results_; }
    int failures() const;

private:
    struct Watch {
        const SceneEvent* event;
        const Expectation* x;
        bool started = false;
        Time start = 0;
    };

    void begin_segment(int segment, Time base);
    void start(std::size_t i, Time when);
    void line(const std::string& text, Time when);
    void changed(Time when);
    void poll(std::size_t i);
    void decide(std::size_t i, bool passed, Time when, std::string seen = {});
    bool holds(const Expectation& x);
    std::string state_text(const Expectation& x);
    std::string last_lines() const;

    Board& board_;
    const Scene& scene_;
    std::vector<Watch> watches_;
    std::vector<CheckResult> results_;
    std::string halt_;
    int open_ = 0;  // undecided, not counting those that last to the end
    std::deque<std::pair<std::string, Time>> recent_;  // the last few serial lines
};

}  // namespace varnel::sim
