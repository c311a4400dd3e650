/*
 * Shows a picture in an X window by drawing it into a 24-bit pixmap that becomes the window's
 * background, so the server repaints it by itself. The constructor opens the display DISPLAY
 * names, creates an override-redirect window, paints it through show, then maps and syncs it. show
 * replaces the pixmap with one made from a new picture, and the destructor frees window, pixmap
 * and connection.
 */
#include "picture_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

using pc_client::Picture;

namespace {

XImage* toXImage(Display* d, const Picture& pic) {
    const int w = static_cast<int>(pic.bounds.width()), h = static_cast<int>(pic.bounds.height());
    // Allocated with malloc because XDestroyImage frees the image data along with the structure.
    auto* data = static_cast<char*>(std::malloc(static_cast<size_t>(w) * h * 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = pic.at(x, y);
            // Red goes to bits 16 to 23, green to 8 to 15 and blue to 0 to 7 of each 32-bit pixel.
            uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
            std::memcpy(data + (static_cast<size_t>(y) * w + x) * 4, &v, 4);
        }
    // A bytes-per-line of 0 lets Xlib work out the row length from the width and the 32-bit
    // padding.
    return XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, data, static_cast<unsigned>(w),
                        static_cast<unsigned>(h), 32, 0);
}

}  // namespace

PictureWindow::PictureWindow(const Picture& pic, int x, int y) {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    w_ = static_cast<int>(pic.bounds.width());
    h_ = static_cast<int>(pic.bounds.height());
    XSetWindowAttributes a{};
    // Override-redirect keeps a window manager from moving or decorating the window.
    a.override_redirect = True;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w_), static_cast<unsigned>(h_), 0,
                         CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &a);
    show(pic);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
}

void PictureWindow::show(const Picture& pic) {
    if (!win_) return;
    if (pixmap_) XFreePixmap(dpy_, pixmap_);
    // XPutImage copies w_ by h_ pixels, so the picture shown should have the window's size.
    pixmap_ = XCreatePixmap(dpy_, win_, static_cast<unsigned>(w_), static_cast<unsigned>(h_), 24);
    XImage* img = toXImage(dpy_, pic);
    GC gc = XCreateGC(dpy_, pixmap_, 0, nullptr);
    XPutImage(dpy_, pixmap_, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w_), static_cast<unsigned>(h_));
    XFreeGC(dpy_, gc);
    XDestroyImage(img);
    XSetWindowBackgroundPixmap(dpy_, win_, pixmap_);
    XClearWindow(dpy_, win_);
    // Returns only once the server has handled the new background, so a following capture sees it.
    XSync(dpy_, False);
}

PictureWindow::~PictureWindow() {
    if (!dpy_) return;
    if (win_) XDestroyWindow(dpy_, win_);
    if (pixmap_) XFreePixmap(dpy_, pixmap_);
    XCloseDisplay(dpy_);
}

Picture patternPicture(int w, int h) {
    Picture p = Picture::blank(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = p.at(x, y);
            px[0] = static_cast<uint8_t>(x * 7 + y);
            px[1] = static_cast<uint8_t>(y * 5 + x / 3);
            px[2] = static_cast<uint8_t>((x ^ y) * 3);
            px[3] = 255;
        }
    return p;
}

}  // namespace testsupport
