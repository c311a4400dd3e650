// StopSignal: a one-shot flag, given once and for good. Every start of the
// Sender and of the Receiver owns one; its tasks wait on it together with a
// tick or a timer and test it without blocking. Shared by std::shared_ptr
// between the owner (who gives it) and the tasks of that start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sharing {

class StopSignal {
public:
    using Clock = std::chrono::steady_clock;

    void give() {
        {
            std::lock_guard lk(mu_);
            given_ = true;
        }
        cv_.notify_all();
    }

    bool given() const {
        std::lock_guard lk(mu_);
        return given_;
    }

    // Waits until `deadline` or until the signal is given; true if given.
    bool waitUntil(Clock::time_point deadline) const {
        std::unique_lock lk(mu_);
        cv_.wait_until(lk, deadline, [&] { return given_; });
        return given_;
    }

    bool waitFor(std::chrono::nanoseconds d) const { return waitUntil(Clock::now() + d); }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool given_ = false;
};

}  // namespace sharing
