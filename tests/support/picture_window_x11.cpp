/*
 * Shows a picture in an X window: the constructor opens the display DISPLAY names and creates an
 * override-redirect window at (x, y) with the picture's size. It uploads the picture into a 24-bit
 * pixmap set as the window's background, maps the window raised and syncs. ok() reports only that
 * the window was created; the destructor frees window, pixmap and connection.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>

#include "picture_window.h"

namespace testsupport {

using pc_client::Picture;

// The picture is the window's background pixmap, so the server repaints it
// by itself; an override-redirect window is placed exactly, with or without
// a window manager.
struct PictureWindow::Impl {
    Display* dpy = nullptr;
    Window win = 0;
    Pixmap pixmap = 0;
};

namespace {

XImage* toXImage(Display* d, const Picture& pic) {
    const int w = static_cast<int>(pic.bounds.width()), h = static_cast<int>(pic.bounds.height());
    // malloc is needed because XDestroyImage frees this data along with the image.
    auto* data = static_cast<char*>(std::malloc(static_cast<size_t>(w) * h * 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = pic.at(x, y);
            // Packs red into bits 16 to 23, green into 8 to 15 and blue into 0 to 7.
            uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
            std::memcpy(data + (static_cast<size_t>(y) * w + x) * 4, &v, 4);
        }
    return XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, data, static_cast<unsigned>(w),
                        static_cast<unsigned>(h), 32, 0);
}

}  // namespace

PictureWindow::PictureWindow(const Picture& pic, int x, int y) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.dpy = XOpenDisplay(nullptr);
    // With no display, win stays 0, so ok() is false and the destructor returns at once.
    if (!m.dpy) return;
    const auto w = static_cast<unsigned>(pic.bounds.width()), h = static_cast<unsigned>(pic.bounds.height());
    XSetWindowAttributes a{};
    a.override_redirect = True;
    m.win = XCreateWindow(m.dpy, DefaultRootWindow(m.dpy), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect, &a);
    m.pixmap = XCreatePixmap(m.dpy, m.win, w, h, 24);
    XImage* img = toXImage(m.dpy, pic);
    GC gc = XCreateGC(m.dpy, m.pixmap, 0, nullptr);
    XPutImage(m.dpy, m.pixmap, gc, img, 0, 0, 0, 0, w, h);
    XFreeGC(m.dpy, gc);
    XDestroyImage(img);
    XSetWindowBackgroundPixmap(m.dpy, m.win, m.pixmap);
    XMapRaised(m.dpy, m.win);
    // Waits until the server has handled every request, so the window is mapped before the
    // constructor returns.
    XSync(m.dpy, False);
}

bool PictureWindow::ok() const {
    return impl_->win != 0;
}

PictureWindow::~PictureWindow() {
    Impl& m = *impl_;
    if (!m.dpy) return;
    if (m.win) XDestroyWindow(m.dpy, m.win);
    if (m.pixmap) XFreePixmap(m.dpy, m.pixmap);
    XCloseDisplay(m.dpy);
}

}  // namespace testsupport
