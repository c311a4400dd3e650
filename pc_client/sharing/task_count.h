// TaskCount: how many of a component's detached tasks are still running,
// so its owner can wait for all of them to end before the process does
// (the program waits at exit, bounded; Stop itself never waits). Tasks are
// started with spawnTask, which counts a task from before its thread exists
// until its body has returned. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/error.h"

namespace sharing {

class TaskCount {
public:
    void enter() {
        std::lock_guard lk(mu_);
        ++n_;
    }
    void leave() {
        std::lock_guard lk(mu_);
        if (--n_ == 0) cv_.notify_all();
    }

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

// Runs `body` on a detached thread counted in `tasks` (which must outlive
// the body: the body's captures keep its owner alive). Fails, with nothing
// started, when the system has no thread to spare.
template <class Body>
Failure spawnTask(TaskCount& tasks, Body body) {
    tasks.enter();
    try {
        std::thread([&tasks, body = std::move(body)]() mutable {
            body();
            tasks.leave();
        }).detach();
        return std::nullopt;
    } catch (const std::system_error& e) {
        tasks.leave();
        return Error(e.code().message(), e.code().value());
    }
}

}  // namespace sharing
