#include "sharing/ticker.h"

#include <gtest/gtest.h>

#include <thread>

#include "sharing/stop_signal.h"

using namespace std::chrono_literals;
using sharing::StopSignal;
using sharing::Ticker;

namespace {

TEST(Ticker, KeepsPhaseAndHoldsAtMostOnePendingTick) {
    const Ticker::Clock::time_point t0{};
    struct Case {
        const char* name;
        std::chrono::milliseconds takenAt;  // when the task took its tick
        std::chrono::milliseconds next;     // the tick after it
    };
    const Case cases[] = {
        {"on time", 33ms, 66ms},
        {"a little late", 40ms, 66ms},
        {"two ticks missed: one at once, then back on phase", 80ms, 99ms},
        {"exactly on a later slot", 66ms, 99ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ticker t(33ms, t0);
        EXPECT_EQ(t.next(), t0 + 33ms);
        t.advance(t0 + c.takenAt);
        EXPECT_EQ(t.next(), t0 + c.next);
    }
}

TEST(StopSignal, WakesAWaiterAtOnceAndStaysGiven) {
    auto s = std::make_shared<StopSignal>();
    Ticker t(std::chrono::hours(1));
    bool ticked = true;
    const auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] { ticked = t.wait(*s); });
    s->give();
    waiter.join();
    EXPECT_FALSE(ticked);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(s->given());
    EXPECT_TRUE(s->waitFor(std::chrono::hours(1)));
}

}  // namespace
