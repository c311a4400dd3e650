// Benchmark scenes drawn on the bench's X server: a still screen, a small
// patch changing colour, or the whole desktop picture scrolling sideways.
// The Animator draws on an X connection and thread of its own; the strip
// (the picture twice side by side, in a server pixmap) makes any scroll
// position one server-side copy.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/picture.h"
// Last: Xlib's macros and its own `Picture` type.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace bench {

enum class Scene { Still, Small, Full };
inline const char* nameOf(Scene s) {
    return s == Scene::Still ? "still" : s == Scene::Small ? "small change" : "full motion";
}

// `pic` twice side by side in a new pixmap of depth 24.
inline Pixmap desktopStrip(Display* d, Drawable root, GC gc, const pc_client::Picture& pic) {
    const int w = int(pic.bounds.width()), h = int(pic.bounds.height());
    const Pixmap strip = XCreatePixmap(d, root, unsigned(2 * w), unsigned(h), 24);
    std::vector<uint32_t> px(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = pic.at(x, y);
            px[size_t(y) * size_t(w) + size_t(x)] = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        }
    XImage* img = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(px.data()), unsigned(w), unsigned(h), 32, 0);
    XPutImage(d, strip, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
    XPutImage(d, strip, gc, img, 0, 0, w, 0, unsigned(w), unsigned(h));
    img->data = nullptr;
    XDestroyImage(img);
    return strip;
}

// Step `step` of the full-motion scene: the strip's window 16 pixels on.
inline void scrollStep(Display* d, Drawable root, GC gc, Pixmap strip, const pc_client::Picture& pic, int step) {
    const int w = int(pic.bounds.width()), h = int(pic.bounds.height());
    XCopyArea(d, strip, root, gc, (step * 16) % w, 0, unsigned(w), unsigned(h), 0, 0);
}

// Draws the scene on its own X connection, 50 steps a second (or every
// `step`).
class Animator {
public:
    Animator(Scene scene, const pc_client::Picture& pic, std::chrono::milliseconds step = std::chrono::milliseconds(20))
        : scene_(scene), step_(step) {
        if (scene == Scene::Still) return;
        thread_ = std::thread([this, &pic] { run(pic); });
    }
    ~Animator() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Animator(const Animator&) = delete;
    Animator& operator=(const Animator&) = delete;

private:
    void run(const pc_client::Picture& pic) {
        Display* d = XOpenDisplay(nullptr);
        if (!d) return;
        const Window root = DefaultRootWindow(d);
        GC gc = XCreateGC(d, root, 0, nullptr);
        XSetSubwindowMode(d, gc, IncludeInferiors);
        const Pixmap strip = scene_ == Scene::Full ? desktopStrip(d, root, gc, pic) : 0;
        const int w = int(pic.bounds.width()), h = int(pic.bounds.height());
        auto next = std::chrono::steady_clock::now();
        for (int step = 0; !stop_; ++step) {
            if (scene_ == Scene::Small) {
                XSetForeground(d, gc, (step * 0x3f1d27u) & 0xffffff);
                XFillRectangle(d, root, gc, w - 40, h - 40, 32, 32);
            } else {
                scrollStep(d, root, gc, strip, pic, step);
            }
            XSync(d, False);
            next += step_;
            std::this_thread::sleep_until(next);
        }
        if (strip) XFreePixmap(d, strip);
        XFreeGC(d, gc);
        XCloseDisplay(d);
    }

    Scene scene_;
    std::chrono::milliseconds step_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace bench
