// Ticker: a periodic tick that a task waits for together with its stop
// signal. Ticks keep their phase (start + k·period) and at most one tick is
// ever pending: a task that was busy past several ticks gets one tick at once
// and the next one on the original phase, so a slow step builds no backlog.
// Used by one task only; it needs no thread of its own.
#pragma once

#include <chrono>

#include "core/stop_signal.h"

namespace sharing {

class Ticker {
public:
    using Clock = std::chrono::steady_clock;

    explicit Ticker(std::chrono::nanoseconds period, Clock::time_point start = Clock::now())
        : period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)), next_(start + period_) {}

    // Waits for the next tick; returns false when `stop` was given first.
    bool wait(const StopSignal& stop) {
        if (stop.waitUntil(next_)) return false;
        advance(Clock::now());
        return true;
    }

    // Moves past the tick just taken: the next tick is the first slot of the
    // phase strictly after `now`, or the very next slot if none was missed.
    void advance(Clock::time_point now) {
        next_ += period_;
        if (next_ <= now) {
            auto missed = (now - next_) / period_ + 1;
            next_ += missed * period_;
        }
    }

    Clock::time_point next() const { return next_; }

private:
    std::chrono::nanoseconds period_;
    Clock::time_point next_;
};

}  // namespace sharing
