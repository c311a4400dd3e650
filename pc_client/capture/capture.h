// Capture of one display into one JPEG frame, for the Sender's capture
// task: grab the display (the first the system reports unless another is
// chosen), scale it down to a width (nearest
// neighbour, aspect kept, never enlarged), encode at a quality. Keeps one
// screen connection for the process, guarded by a mutex, so calls may come
// from any task, also two at once. Keeps the last frame's sampled picture
// too: when no pixel the scaled picture samples has changed, the call
// returns the last frame's bytes (the same shared buffer) without encoding,
// and only rows the screen reports as drawn on are sampled again.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/error.h"
#include "core/stop_signal.h"
#include "core/frame_bytes.h"
#include "core/picture.h"
#include "screen.h"

namespace pc_client {

// The payload of one frame: display `display` (an index into
// listDisplays()), with the mouse pointer drawn in when `withPointer` is
// set, scaled to at most `maxWidth` pixels wide (0 or less: no limit) and
// encoded at `quality`. Exactly one of bytes and error is set; nothing
// partial is ever returned. The same pointer as the previous call's means
// the very same frame.
sharing::Result<sharing::FrameBytes> captureScreenJpeg(int64_t maxWidth, int64_t quality, int display = 0,
                                                       bool withPointer = false);

// The displays, in the system's order (through the same connection).
sharing::Result<std::vector<Monitor>> listDisplays();

// Where the screen reports drawing (X11): waits until something may have
// been drawn since the last capture, `until`, the next once-a-second whole
// grab, or `stop`; elsewhere returns at once. Blocks without the capture's
// lock, so a capture from another task is not held up.
void waitForScreenChange(std::chrono::steady_clock::time_point until, const sharing::StopSignal& stop);

// Nearest-neighbour down-scale of `src` (bounds from (0, 0), wider than
// maxWidth > 0) to maxWidth pixels wide; the height keeps the aspect ratio,
// rounded half up, at least 1.
Picture scale(const Picture& src, int64_t maxWidth);

// The height `scale` gives a sw x sh source at width dw.
int64_t scaledHeight(int64_t sw, int64_t sh, int64_t dw);

}  // namespace pc_client
