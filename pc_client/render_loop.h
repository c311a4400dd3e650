// The viewer's render loop: every 33 ms it takes the newest picture from
// the receive buffer and posts a show step to the UI thread; once per
// measuring window of at least a second it publishes how many pictures it
// posted (renderFps). While no picture waits and the last count published
// was 0 it sleeps until one arrives, so an idle window costs no wake-ups. At most one show step is pending at a time: while
// the UI thread has not run the last one (it may be blocked for seconds,
// say while the user drags the window on Windows) pictures stay in the
// bounded receive buffer, so memory stays bounded however long it waits.
// Runs on its own task; touches no control itself.
//
// The show step (UI thread) puts the picture into the image view and, with
// auto-fit on, fits the window when the aspect ratio changed by more than
// 0.02 since the picture shown before.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>

#include "app.h"
#include "core/stop_signal.h"
#include "ui/toolkit.h"

namespace pc_client {

class RenderLoop {
public:
    using Clock = std::chrono::steady_clock;
    using ShowStep = std::function<void(PicturePtr pic, double aspect)>;

    RenderLoop(std::shared_ptr<App> app, ui::UiThread& ui, ShowStep show, Clock::time_point start = Clock::now());

    // One tick's work at time `now`.
    void tick(Clock::time_point now);
    // Ticks every 33 ms (sleeping while idle) until stop().
    void run();
    // Ends run(), from any thread.
    void stop();

    static constexpr std::chrono::milliseconds kTick{33};

private:
    std::shared_ptr<App> app_;
    ui::UiThread& ui_;
    ShowStep show_;
    // Until when run() may sleep waiting for a picture: the end of the
    // measuring window while it has a count to publish, else for ever.
    Clock::time_point idleUntil() const;

    sharing::StopSignal stop_;
    Clock::time_point fpsT_;
    int64_t fpsCounter_ = 0;
    int64_t published_ = 0;  // the count published last
    // Set while a posted show step has not run yet; shared with that step.
    std::shared_ptr<std::atomic<bool>> showPending_ = std::make_shared<std::atomic<bool>>(false);
};

// Width over height of a picture's bounds, as 64-bit floats.
double aspectOf(const Picture& p);

// Resizes the window's content area to follow `aspect`: the width stays
// (at least 420), the height is width / aspect within 320..1500. Aspects
// outside (0, 3.5] and NaN leave the window as it is. `W` has
// contentWidth() and resize(float, float).
template <class W>
void fitWindow(W& w, double aspect) {
    if (!(aspect > 0 && aspect <= 3.5)) return;
    float width = w.contentWidth();
    if (width < 420) width = 420;
    double height = static_cast<double>(width) / aspect;
    if (height < 320) height = 320;
    if (height > 1500) height = 1500;
    w.resize(width, static_cast<float>(height));
}

// The show step, on the UI thread. Full screen resizes nothing; the first
// picture after it fits the window if the aspect changed meanwhile. `W`
// also has fullScreen().
template <class W>
void showPicture(ui::ImageView& viewer, const ui::Check& autoFit, W& window, double& lastAspect, PicturePtr pic,
                 double asp) {
    viewer.setPicture(std::move(pic));
    viewer.refresh();
    if (window.fullScreen()) return;
    if (autoFit.checked() && (lastAspect == 0 || std::abs(asp - lastAspect) > 0.02)) fitWindow(window, asp);
    lastAspect = asp;
}

}  // namespace pc_client
