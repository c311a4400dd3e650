// UiThread: the queue of closures that background tasks post to the UI
// thread. post() never waits; the event loop runs the closures one at a
// time in posting order between its frames. `wake` (glfwPostEmptyEvent in
// the real window) is called after every post so a waiting loop looks at
// the queue at once.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace ui {

class UiThread {
public:
    // Any thread.
    void post(std::function<void()> fn) {
        std::function<void()> wake;
        {
            std::lock_guard lk(mu_);
            queue_.push_back(std::move(fn));
            wake = wake_;
        }
        if (wake) wake();
    }

    // UI thread: runs what was queued before the call, in order; returns
    // how many ran.
    size_t runPending() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lk(mu_);
            batch.swap(queue_);
        }
        for (auto& fn : batch) fn();
        return batch.size();
    }

    void setWake(std::function<void()> wake) {
        std::lock_guard lk(mu_);
        wake_ = std::move(wake);
    }

private:
    std::mutex mu_;
    std::deque<std::function<void()>> queue_;
    std::function<void()> wake_;
};

}  // namespace ui
