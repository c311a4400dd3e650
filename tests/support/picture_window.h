// Test fixture: shows a picture in a plain, undecorated window at a given
// place on the screen, so a screen capture sees exactly its pixels. The
// constructor returns once the window is on the screen. One implementation
// per platform (X11, Win32).
#pragma once

#include <memory>

#include "core/picture.h"

namespace testsupport {

class PictureWindow {
public:
    PictureWindow(const pc_client::Picture& pic, int x, int y);
    ~PictureWindow();
    PictureWindow(const PictureWindow&) = delete;
    PictureWindow& operator=(const PictureWindow&) = delete;
    bool ok() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A picture with a pattern whose every pixel differs from its neighbours'
// in a known way: red follows x, green follows y, blue mixes both.
pc_client::Picture patternPicture(int w, int h);

}  // namespace testsupport
