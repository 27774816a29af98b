// The scheduler of timed events: order of time then of scheduling, cancellation, events that schedule
// and cancel others, memory bounded under steady scheduling and cancelling.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <memory>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/time.h"

namespace varnel::sim {
namespace {

TEST(Scheduler, RunsInOrderOfTimeThenOfSchedulingAndCancelsOnce) {
    Scheduler s;
    std::string ran;
    s.at(30, [&] { ran += 'c'; });
    s.at(10, [&] { ran += 'a'; });
    const auto b = s.at(20, [&] { ran += 'b'; });
    s.at(10, [&] { ran += 'A'; });  // same time as 'a', scheduled later: runs after it
    const auto gone = s.at(15, [&] { ran += 'x'; });
    EXPECT_TRUE(s.cancel(gone));
    EXPECT_FALSE(s.cancel(gone));
    EXPECT_EQ(s.pending(), 4u);
    EXPECT_EQ(s.next_time(), Time{10});
    s.advance_to(20);
    EXPECT_EQ(ran, "aAb");
    EXPECT_EQ(s.now(), Time{20});
    EXPECT_FALSE(s.cancel(b)) << "it ran already";
    // An event in the past runs as soon as possible; an event can schedule and cancel others.
    Scheduler::Id later = 0;
    s.at(5, [&] {
        ran += 'p';
        s.cancel(later);
        s.after(0, [&] { ran += 'q'; });
    });
    later = s.at(25, [&] { ran += 'y'; });
    s.run_due();
    EXPECT_EQ(ran, "aAbpq");
    s.advance_to(100);
    EXPECT_EQ(ran, "aAbpqc");
    EXPECT_EQ(s.pending(), 0u);
    EXPECT_FALSE(s.next_time());
    EXPECT_FALSE(s.cancel(12345)) << "an id never given";
}

// Random scheduling (a third of the events quiet), cancelling and advancing, checked against a plain
// ordered map: quiet events run in their turn among the others. Some events come in bursts of
// rising times, as a serial line's bytes do, on a time already taken too.
TEST(Scheduler, AgreesWithAnOrderedMapUnderRandomTraffic) {
    Scheduler s;
    std::map<std::pair<Time, int>, Scheduler::Id> model;  // (time, order) -> id
    std::map<int, bool> quiet;
    std::vector<int> ran, expected;
    std::mt19937_64 rng(12);
    int order = 0;
    for (int step = 0; step < 20000; ++step) {
        const auto op = rng() % 9;
        if (op == 8) {
            const Time last = model.empty() ? s.now() : model.rbegin()->first.first;
            Time when = last - std::min<Time>(last, rng() % 3);
            for (int i = 0, n = static_cast<int>(rng() % 40); i < n; ++i, when += rng() % 4) {
                const int k = order++;
                quiet[k] = rng() % 3 == 0;
                model[{std::max(when, s.now()), k}] = s.at(when, [&ran, k] { ran.push_back(k); }, quiet[k]);
            }
        } else if (op < 4) {
            const Time when = s.now() + rng() % 1000;
            const int k = order++;
            quiet[k] = rng() % 3 == 0;
            model[{when, k}] = s.at(when, [&ran, k] { ran.push_back(k); }, quiet[k]);
        } else if (op < 6 && !model.empty()) {
            auto it = model.begin();
            std::advance(it, static_cast<long>(rng() % model.size()));
            EXPECT_TRUE(s.cancel(it->second));
            EXPECT_FALSE(s.cancel(it->second));
            model.erase(it);
        } else {
            const Time to = s.now() + rng() % 300;
            while (!model.empty() && model.begin()->first.first <= to) {
                expected.push_back(model.begin()->first.second);
                model.erase(model.begin());
            }
            s.advance_to(to);
            ASSERT_EQ(ran, expected) << "at step " << step;
        }
        ASSERT_EQ(s.pending(), model.size());
        if (!model.empty()) {
            ASSERT_EQ(s.next_time(), model.begin()->first.first);
        }
        const auto loud = std::find_if(model.begin(), model.end(), [&](const auto& m) { return !quiet[m.first.second]; });
        ASSERT_EQ(s.next_loud_time(), loud == model.end() ? std::nullopt : std::optional<Time>(loud->first.first));
    }
}

// A far-off event scheduled and cancelled again and again (a timer reprogrammed) leaves nothing
// behind: the queue does not grow with the number of cancellations.
TEST(Scheduler, CancelledEventsDoNotAccumulate) {
    Scheduler s;
    std::optional<Scheduler::Id> far;
    int fired = 0;
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 1'000'000; ++i) {
        if (far) s.cancel(*far);
        far = s.at(s.now() + kSec, [&] { ++fired; });
        s.at(s.now() + 1, [] {});
        s.advance_to(s.now() + 1);
    }
    EXPECT_EQ(s.pending(), 1u);
    EXPECT_LT(mallinfo2().uordblks, before + 1024 * 1024) << "bytes of heap in use";
    s.advance_to(s.now() + kSec);
    EXPECT_EQ(fired, 1);
}

// Actions are kept in place when small and on the heap when not; either way each is destroyed once,
// when it has run or is cancelled, and what it holds goes with it.
TEST(Scheduler, ActionsOfAnySizeAreDestroyedOnceWhenRunOrCancelled) {
    Scheduler s;
    auto held = std::make_shared<int>(0);
    std::array<std::uint64_t, 16> big{};  // beyond what an action keeps in place
    big[15] = 7;
    int ran = 0;
    s.at(10, [held, &ran] { ran += 1 + *held; });
    s.at(10, [held, big, &ran] { ran += static_cast<int>(big[15]); });
    const auto small_gone = s.at(20, [held] { ADD_FAILURE() << "cancelled"; });
    const auto big_gone = s.at(20, [held, big] { ADD_FAILURE() << "cancelled " << big[0]; });
    // A move-only capture.
    auto owned = std::make_unique<int>(5);
    s.at(15, [p = std::move(owned), &ran] { ran += *p; });
    EXPECT_EQ(held.use_count(), 5);
    EXPECT_TRUE(s.cancel(small_gone));
    EXPECT_TRUE(s.cancel(big_gone));
    EXPECT_EQ(held.use_count(), 3);
    // Growing the queue moves the pending actions.
    for (int i = 0; i < 1000; ++i) s.at(100 + static_cast<Time>(i), [held, big] { (void)big; });
    EXPECT_EQ(held.use_count(), 1003);
    s.advance_to(2000);
    EXPECT_EQ(ran, 1 + 7 + 5);
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(s.pending(), 0u);
}

// An event that runs again (a serial frame's edges, one after the other) keeps its Id, takes its turn
// at each new time after the events scheduled before it asked, and is destroyed once: when it stops
// asking, is cancelled (also from its own action) or throws.
TEST(Scheduler, AnEventRunsAgainUnderItsIdInItsTurn) {
    Scheduler s;
    auto held = std::make_shared<int>(0);
    std::string ran;
    s.at(10, [&, held, n = 0]() mutable {
        ran += static_cast<char>('0' + n);
        if (++n < 3) s.again(s.now() + 10);
    }, true);
    s.at(20, [&] { ran += 'L'; });  // before the edge at 20: it was scheduled before the edge asked
    s.at(15, [&] { s.at(30, [&] { ran += 'M'; }); });  // before the edge at 30 asked (at 20)
    s.advance_to(10);
    EXPECT_EQ(s.next_time(), Time{15});
    s.advance_to(20);
    EXPECT_EQ(s.next_time(), Time{30});
    EXPECT_EQ(s.next_loud_time(), Time{30});
    s.advance_to(100);
    EXPECT_EQ(ran, "0L1M2");
    EXPECT_EQ(s.pending(), 0u);
    EXPECT_EQ(held.use_count(), 1);

    // Cancelled between two runs by the Id it was given first, and from inside its own action.
    ran.clear();
    const auto repeat = s.at(110, [&, held] { ran += 'r'; s.again(s.now() + 5); });
    Scheduler::Id self = 0;
    self = s.at(110, [&, held] { ran += 's'; s.again(s.now() + 5); EXPECT_TRUE(s.cancel(self)); });
    s.advance_to(112);
    EXPECT_EQ(s.pending(), 1u);
    EXPECT_TRUE(s.cancel(repeat));
    EXPECT_FALSE(s.cancel(repeat));
    EXPECT_FALSE(s.cancel(self));
    s.advance_to(200);
    EXPECT_EQ(ran, "rs");
    EXPECT_EQ(held.use_count(), 1);

    // An action that throws is gone; the scheduler goes on.
    s.at(210, [held] { throw std::runtime_error("model fault"); });
    s.at(220, [&] { ran += 'z'; });
    EXPECT_THROW(s.advance_to(215), std::runtime_error);
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(s.pending(), 1u);
    s.advance_to(300);
    EXPECT_EQ(ran, "rsz");
}

// An order taken earlier puts an event ahead of those scheduled since at its time; step() lets the
// running event go on at once only when it would be the very next to run; rescheduling leaves no
// trace of the old place, also when the event comes back to it.
TEST(Scheduler, EventsTakeTheTurnOfTheOrderTheyAreGiven) {
    Scheduler s;
    std::string ran;
    const Scheduler::Order early = s.order();
    s.at(10, [&] { ran += 'b'; });
    s.at(10, early, [&] { ran += 'a'; });
    const Scheduler::Order mid = s.order();
    s.at(20, [&] { ran += 'd'; });
    const auto moved = s.at(5, [&] { ran += 'c'; }, true);
    EXPECT_EQ(s.next_time(), Time{5});
    EXPECT_TRUE(s.reschedule(moved, 30, early));
    EXPECT_EQ(s.next_time(), Time{10});
    EXPECT_TRUE(s.reschedule(moved, 5, early));  // back to a place it had left
    EXPECT_TRUE(s.reschedule(moved, 20, mid));   // before 'd', scheduled after `mid` was taken
    s.advance_to(100);
    EXPECT_EQ(ran, "abcd");
    EXPECT_FALSE(s.reschedule(moved, 200, mid)) << "it ran";

    // A chain of steps at 110, 112, 130 and 140 from one event: it goes on at once up to the next
    // event (125) and the time being run to; a step due at the time of a queued event goes after
    // it unless its order is the older.
    ran.clear();
    const Scheduler::Order old = s.order();
    s.at(125, [&] { ran += 'x'; });
    s.at(130, [&] { ran += 'y'; });
    s.at(110, [&, n = 0]() mutable {
        static constexpr Time kSteps[] = {110, 112, 130, 140};
        for (;;) {
            ran += static_cast<char>('0' + n);
            if (++n == 4) return;
            const Scheduler::Order order = n == 2 ? old : s.order();
            if (!s.step(kSteps[n], order)) return s.again(kSteps[n], order);
            EXPECT_EQ(s.now(), kSteps[n]);
        }
    });
    s.advance_to(115);
    EXPECT_EQ(ran, "01");
    EXPECT_EQ(s.next_time(), Time{125});
    s.advance_to(200);
    EXPECT_EQ(ran, "01x2y3");
}

// One event standing in for several chains of steps (a serial line's frames), with an order taken for
// each chain where its own event would have been scheduled or asked to run again, runs every step
// in the same turn as one event per chain does, among random other events and chains started at
// random times, also from inside actions.
TEST(Scheduler, OneEventForManyChainsRunsEachStepInItsOwnTurn) {
    struct Chain {
        int label;
        std::vector<Time> gaps;  // from the chain's start to each step, rising
        std::size_t next = 0;
        Time start = 0, when = 0;
        Scheduler::Order order = 0;
    };
    // Each chain its own event.
    struct Separate {
        Scheduler s;
        std::vector<std::pair<Time, int>> ran;
        void start(const Chain& c) {
            s.at(s.now() + c.gaps[0], [this, c, i = std::size_t{0}]() mutable {
                ran.emplace_back(s.now(), c.label * 100 + static_cast<int>(i));
                if (++i < c.gaps.size()) s.again(c.start + c.gaps[i]);
            });
        }
    };
    // One event for all chains.
    struct Merged {
        Scheduler s;
        std::vector<std::pair<Time, int>> ran;
        std::vector<Chain> chains;
        std::optional<Scheduler::Id> id;
        bool running = false;
        std::size_t first() const {
            std::size_t best = chains.size();
            for (std::size_t i = 0; i < chains.size(); ++i)
                if (best == chains.size() || chains[i].when < chains[best].when ||
                    (chains[i].when == chains[best].when && chains[i].order < chains[best].order))
                    best = i;
            return best;
        }
        void start(Chain c) {
            c.when = c.start + c.gaps[0];
            c.order = s.order();
            chains.push_back(c);
            if (running) return;
            const Chain& f = chains[first()];
            if (!id || !s.reschedule(*id, f.when, f.order)) id = s.at(f.when, f.order, [this] { run(); });
        }
        void run() {
            running = true;
            for (std::size_t i = first();;) {
                Chain& c = chains[i];
                ran.emplace_back(s.now(), c.label * 100 + static_cast<int>(c.next));
                if (++c.next < c.gaps.size()) {
                    c.when = c.start + c.gaps[c.next];
                    c.order = s.order();
                } else {
                    chains.erase(chains.begin() + static_cast<std::ptrdiff_t>(i));
                }
                i = first();
                if (i == chains.size()) {
                    id.reset();
                    break;
                }
                if (s.step(chains[i].when, chains[i].order)) continue;
                s.again(chains[i].when, chains[i].order);
                break;
            }
            running = false;
        }
    };
    Separate a;
    Merged b;
    std::mt19937_64 rng(5);
    auto chain = [&](int label) {
        Chain c{label, {}};
        Time t = rng() % 3;
        for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i, t += 1 + rng() % 4) c.gaps.push_back(t);
        return c;
    };
    int label = 1;
    for (int step = 0; step < 5000; ++step) {
        const auto op = rng() % 6;
        if (op == 0) {  // a chain started from outside
            Chain c = chain(label++);
            c.start = a.s.now();
            a.start(c);
            b.start(c);
        } else if (op == 1) {  // another event, which may start a chain itself
            const Time when = a.s.now() + rng() % 12;
            const int k = label++;
            const bool starts = rng() % 2, quiet = rng() % 2;
            Chain c = chain(label++);
            a.s.at(when, [&a, k, starts, c]() mutable {
                a.ran.emplace_back(a.s.now(), -k);
                c.start = a.s.now();
                if (starts) a.start(c);
            }, quiet && !starts);
            b.s.at(when, [&b, k, starts, c]() mutable {
                b.ran.emplace_back(b.s.now(), -k);
                c.start = b.s.now();
                if (starts) b.start(c);
            }, quiet && !starts);
        } else {
            const Time to = a.s.now() + rng() % 10;
            a.s.advance_to(to);
            b.s.advance_to(to);
            ASSERT_EQ(a.ran, b.ran) << "at step " << step;
            ASSERT_EQ(a.s.next_time(), b.s.next_time());
            ASSERT_EQ(a.s.next_loud_time(), b.s.next_loud_time());
        }
    }
    EXPECT_GT(a.ran.size(), 3000u);
}

}  // namespace
}  // namespace varnel::sim
