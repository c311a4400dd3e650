// TaskCount: how many of a component's detached tasks are still running,
// so its owner can wait for all of them to end before the process does
// (the program waits at exit, bounded; Stop itself never waits). A task
// holds a TaskCount::Running for its whole body. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sharing {

class TaskCount {
public:
    class Running {
    public:
        explicit Running(TaskCount& c) : c_(c) {
            std::lock_guard lk(c_.mu_);
            ++c_.n_;
        }
        ~Running() {
            std::lock_guard lk(c_.mu_);
            if (--c_.n_ == 0) c_.cv_.notify_all();
        }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        TaskCount& c_;
    };

    // True once no task runs, false if one still did at `deadline`.
    bool waitIdle(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lk(mu_);
        return cv_.wait_until(lk, deadline, [&] { return n_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;
};

}  // namespace sharing
