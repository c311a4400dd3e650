// Screen: the one interface a platform implements for capture: the bounds of
// a display and a grab of a desktop rectangle. A Screen keeps its connection
// and pixel buffers between grabs; it is used by one task at a time (the
// capture module guards the shared one with a mutex).
//
// Implementations: screen_x11.cpp (XRandR + MIT-SHM, sampled down by the
// server with XRender where it samples exactly), screen_win32.cpp (GDI).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/stop_signal.h"
#include "core/picture.h"

namespace pc_client {

// Byte order of a grabbed pixel in memory; the fourth byte is ignored.
enum class PixelOrder { BGRX, RGBX };

// Rows [begin, end) of a grab.
struct RowRange {
    int64_t begin = 0, end = 0;
};

// The size a grab is wanted sampled down to, nearest neighbour: column x
// of the result is source column x * w / width, row y is source row
// y * h / height (w x h the grabbed rectangle). Zero: the full size.
struct ScaleTo {
    int64_t width = 0, height = 0;
    bool operator==(const ScaleTo&) const = default;
};

// Pixels of one grab, owned by the Screen and valid until its next grab.
// A grab asked for at a smaller size may come at that size (sampled by the
// server, exactly as ScaleTo says) or at the full size.
struct ScreenPixels {
    int64_t width = 0, height = 0;
    const uint8_t* data = nullptr;
    ptrdiff_t stride = 0;  // bytes per row
    PixelOrder order = PixelOrder::BGRX;
    // Which rows may differ from the previous grab of the same rectangle:
    // when `anyRow` is set, every row may (the platform cannot tell, or
    // this is a first or a periodic whole grab); otherwise only the rows in
    // `changed`, which is empty when nothing changed at all.
    bool anyRow = true;
    std::vector<RowRange> changed;
};

// What to wait on for the next drawing, where the platform reports it: a
// descriptor that becomes readable when the server sends a report, and
// when the next whole grab is due.
struct DrawingWait {
    int fd = -1;
    std::chrono::steady_clock::time_point due;
};

// Waits until `w.fd` is readable, `until` or `w.due` has passed, or `stop`
// is given.
void waitForDrawing(const DrawingWait& w, std::chrono::steady_clock::time_point until,
                    const sharing::StopSignal& stop);

// One display as the system's monitor enumeration reports it.
struct Monitor {
    std::string name;  // the system's name for it (an output, a device); may be empty
    Rect bounds;       // in desktop coordinates
    bool operator==(const Monitor&) const = default;
};

class Screen {
public:
    virtual ~Screen() = default;
    // Every display, in the order the system's monitor enumeration reports
    // them; at least one.
    virtual sharing::Result<std::vector<Monitor>> monitors() = 0;
    // The rectangle of display `index` in desktop coordinates; index 0 is the
    // first display the system's monitor enumeration reports.
    virtual sharing::Result<Rect> displayBounds(int index) = 0;
    // What the screen shows in `r` now, the mouse pointer drawn at its
    // place when `withPointer` is set (a pointer that moved makes its rows
    // and the rows it left count as changed). Where the platform reports
    // what was drawn (X11's DAMAGE extension), only the rows drawn on since
    // the previous grab are read again; the whole rectangle is read at least
    // once every kWholeGrabEvery regardless, since such reports are a hint
    // that some drivers miss. With `to` set, the pixels may come sampled
    // down to that size (then `changed` counts rows of the smaller picture).
    virtual sharing::Result<ScreenPixels> grab(const Rect& r, bool withPointer = false, ScaleTo to = {}) = 0;
    // What to wait on until something is drawn, or nothing when there is no
    // point waiting: something was drawn since the last grab, a whole grab
    // is due, the pointer is drawn (its moves are not reported), or the
    // platform does not report drawing (then the caller grabs and compares
    // every tick). The next whole grab is brought
    // forward to `until` (the caller's own deadline) if it fell later, so
    // the two come in one wake-up.
    virtual std::optional<DrawingWait> drawingWait(std::chrono::steady_clock::time_point until) {
        (void)until;
        return std::nullopt;
    }

    static constexpr auto kWholeGrabEvery = std::chrono::seconds(1);
};

// The platform's screen; opening it does no I/O, the first call connects.
std::unique_ptr<Screen> openScreen();

}  // namespace pc_client
