// Screen: the one interface a platform implements for capture: the bounds of
// a display and a grab of a desktop rectangle. A Screen keeps its connection
// and pixel buffers between grabs; it is used by one task at a time (the
// capture module guards the shared one with a mutex).
//
// Implementations: screen_x11.cpp (XRandR + MIT-SHM), screen_win32.cpp (GDI).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "../sharing/error.h"
#include "picture.h"

namespace pc_client {

// Byte order of a grabbed pixel in memory; the fourth byte is ignored.
enum class PixelOrder { BGRX, RGBX };

// Pixels of one grab, owned by the Screen and valid until its next grab.
struct ScreenPixels {
    int64_t width = 0, height = 0;
    const uint8_t* data = nullptr;
    ptrdiff_t stride = 0;  // bytes per row
    PixelOrder order = PixelOrder::BGRX;
};

class Screen {
public:
    virtual ~Screen() = default;
    // The rectangle of display `index` in desktop coordinates; index 0 is the
    // first display the system's monitor enumeration reports.
    virtual sharing::Result<Rect> displayBounds(int index) = 0;
    // What the screen shows in `r` now, without the mouse pointer.
    virtual sharing::Result<ScreenPixels> grab(const Rect& r) = 0;
};

// The platform's screen; opening it does no I/O, the first call connects.
std::unique_ptr<Screen> openScreen();

}  // namespace pc_client
