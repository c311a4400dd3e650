/*
 * tick moves at most one picture from the App's buffer into a posted show step, guarded by
 * showPending_, and counts the posts in each window of at least a second. run sleeps in
 * waitForPicture until idleUntil, then waits on the 33 ms ticker. stop wakes both waits.
 */
#include "render_loop.h"

#include "sharing/ticker.h"

namespace pc_client {

double aspectOf(const Picture& p) {
    // A zero height gives infinity or NaN, and fitWindow leaves the window alone for either.
    return static_cast<double>(p.bounds.maxX - p.bounds.minX) / static_cast<double>(p.bounds.maxY - p.bounds.minY);
}

RenderLoop::RenderLoop(std::shared_ptr<App> app, ui::UiThread& ui, ShowStep show, Clock::time_point start)
    : app_(std::move(app)), ui_(ui), show_(std::move(show)), fpsT_(start) {}

void RenderLoop::tick(Clock::time_point now) {
    if (!showPending_->load()) {
        if (PicturePtr pic = app_->popLatest()) {
            const double asp = aspectOf(*pic);
            showPending_->store(true);
            ui_.post([show = show_, pic = std::move(pic), asp, pending = showPending_]() mutable {
                show(std::move(pic), asp);
                pending->store(false);
            });
            ++fpsCounter_;
        }
    }
    if (now - fpsT_ >= std::chrono::seconds(1)) {
        app_->setRenderFps(fpsCounter_);
        published_ = fpsCounter_;
        fpsT_ = now;
        fpsCounter_ = 0;
    }
}

RenderLoop::Clock::time_point RenderLoop::idleUntil() const {
    // The loop sleeps for ever only once a count of 0 has been published, so the renderFps shown
    // drops to 0 before it goes idle.
    return fpsCounter_ > 0 || published_ > 0 ? fpsT_ + std::chrono::seconds(1) : Clock::time_point::max();
}

void RenderLoop::run() {
    sharing::Ticker ticker(kTick);
    while (!stop_.given()) {
        app_->waitForPicture(idleUntil());
        if (!ticker.wait(stop_)) return;
        tick(Clock::now());
    }
}

void RenderLoop::stop() {
    stop_.give();
    // Ends a picture wait that could otherwise last for ever, so run gets back to checking stop_.
    app_->endPictureWaits();
}

}  // namespace pc_client
