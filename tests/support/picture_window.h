// Test fixture: shows a picture in a plain, undecorated X window at a given
// place, so a screen capture sees exactly its pixels. The picture is the
// window's background, so the server repaints it by itself.
#pragma once

#include <string>

#include "capture/picture.h"

struct _XDisplay;  // Xlib's Display, kept opaque so its macros stay out of tests

namespace testsupport {

class PictureWindow {
public:
    // Opens its own connection to $DISPLAY; ok() tells whether it worked.
    PictureWindow(const pc_client::Picture& pic, int x, int y);
    ~PictureWindow();
    bool ok() const { return win_ != 0; }
    // Replaces the picture shown (same size).
    void show(const pc_client::Picture& pic);

private:
    ::_XDisplay* dpy_ = nullptr;
    unsigned long win_ = 0;
    unsigned long pixmap_ = 0;
    int w_ = 0, h_ = 0;
};

// A picture with a pattern whose every pixel differs from its neighbours'
// in a known way: red follows x, green follows y, blue mixes both.
pc_client::Picture patternPicture(int w, int h);

}  // namespace testsupport
