// StopSignal: a one-shot flag, given once and for good. Every start of the
// Sender and of the Receiver owns one; its tasks wait on it together with a
// tick or a timer and test it without blocking. A task that waits on
// something else (a descriptor) registers a wake-up to run when it is
// given. Shared by std::shared_ptr between the owner (who gives it) and the
// tasks of that start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace sharing {

class StopSignal {
public:
    using Clock = std::chrono::steady_clock;

    // Keeps a wake-up registered until it is destroyed.
    class Registration {
    public:
        Registration(const StopSignal* s, uint64_t id) : s_(s), id_(id) {}
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() {
            if (!s_) return;
            std::lock_guard lk(s_->mu_);
            s_->wakeUps_.erase(id_);
        }

    private:
        const StopSignal* s_;
        uint64_t id_;
    };

    void give() {
        std::vector<std::function<void()>> wake;
        {
            std::lock_guard lk(mu_);
            given_ = true;
            for (auto& [_, fn] : wakeUps_) wake.push_back(std::move(fn));
            wakeUps_.clear();
        }
        cv_.notify_all();
        for (auto& fn : wake) fn();
    }

    // Runs `fn` once when the signal is given: on the giving thread, after
    // the signal's lock is released; at once on this thread if it already
    // was. Not after the registration is gone (except a call under way).
    [[nodiscard]] Registration whenGiven(std::function<void()> fn) const {
        {
            std::lock_guard lk(mu_);
            if (!given_) {
                wakeUps_.emplace(++lastId_, std::move(fn));
                return Registration(this, lastId_);
            }
        }
        fn();
        return Registration(nullptr, 0);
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
    mutable std::map<uint64_t, std::function<void()>> wakeUps_;
    mutable uint64_t lastId_ = 0;
};

}  // namespace sharing
