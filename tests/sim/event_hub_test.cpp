// The hand-over of events between threads: a reader that falls behind loses events, is told how many,
// and never holds up the publisher.
#include <gtest/gtest.h>

#include <thread>

#include "board/event_hub.h"

namespace varnel::sim {
namespace {

using namespace std::chrono_literals;

TEST(EventHub, AFullReaderDropsAndIsToldHowManyOnce) {
    EventHub hub;
    auto slow = hub.subscribe(3);
    auto quick = hub.subscribe(100);
    for (int i = 0; i < 10; ++i) hub.publish(std::to_string(i));
    std::vector<std::string> got;
    EXPECT_EQ(slow->take(got, 0ms), 7u);
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2"}));
    got.clear();
    EXPECT_EQ(quick->take(got, 0ms), 0u);
    EXPECT_EQ(got.size(), 10u);
    // Told once: the next take starts from nothing lost.
    hub.publish("10");
    got.clear();
    EXPECT_EQ(slow->take(got, 0ms), 0u);
    EXPECT_EQ(got, (std::vector<std::string>{"10"}));
    // A batch (a slice's events) is taken in order, as far as it fits; the rest is counted.
    const std::vector<std::string> batch{"a", "b", "c", "d"};
    hub.publish("11");
    hub.publish(batch);
    got.clear();
    EXPECT_EQ(slow->take(got, 0ms), 2u);
    EXPECT_EQ(got, (std::vector<std::string>{"11", "a", "b"}));
    got.clear();
    EXPECT_EQ(quick->take(got, 0ms), 0u);
    EXPECT_EQ(got, (std::vector<std::string>{"10", "11", "a", "b", "c", "d"}));
}

TEST(EventHub, ReadersComeAndGoAndCloseWakesThem) {
    EventHub hub;
    EXPECT_FALSE(hub.has_readers());
    {
        auto r = hub.subscribe();
        EXPECT_EQ(hub.readers(), 1u);
        std::thread closer([&] {
            std::this_thread::sleep_for(50ms);
            hub.close_all();
        });
        std::vector<std::string> got;
        const auto start = std::chrono::steady_clock::now();
        r->take(got, 10s);  // woken by the close, not by the time-out
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_TRUE(r->closed());
        closer.join();
    }
    EXPECT_FALSE(hub.has_readers());  // a reader let go of is gone
    hub.publish("nobody hears this");
}

TEST(EventHub, APublisherNeverWaitsForAReaderThatDoesNotRead) {
    EventHub hub;
    auto never = hub.subscribe(16);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200000; ++i) hub.publish("{\"serial\": \"x\"}");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    std::vector<std::string> got;
    EXPECT_EQ(never->take(got, 0ms), 200000u - 16u);
}

}  // namespace
}  // namespace varnel::sim
