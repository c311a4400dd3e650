#include "sharing/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/stop_signal.h"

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

// A task that waits on something else registers a wake-up: it runs once
// when the signal is given (at once if it already was), never after its
// registration is gone.
TEST(StopSignal, AWakeUpRunsOnceWhenGivenAndNotAfterItsRegistrationIsGone) {
    StopSignal s;
    std::atomic<int> kept{0}, dropped{0}, late{0};
    {
        auto gone = s.whenGiven([&] { ++dropped; });
    }
    auto reg = s.whenGiven([&] { ++kept; });
    std::thread giver([&] { s.give(); });
    giver.join();
    EXPECT_EQ(kept.load(), 1);
    EXPECT_EQ(dropped.load(), 0);
    s.give();
    EXPECT_EQ(kept.load(), 1) << "a second give runs nothing again";
    auto after = s.whenGiven([&] { ++late; });
    EXPECT_EQ(late.load(), 1) << "registered after the signal was given: runs at once";
}

}  // namespace
