#include "capture.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "jpeg.h"
#include "screen.h"

namespace pc_client {

using sharing::Error;
using sharing::FrameBytes;
using sharing::Result;

int64_t scaledHeight(int64_t sw, int64_t sh, int64_t dw) {
    const auto dh = static_cast<int64_t>(static_cast<double>(sh) * static_cast<double>(dw) / static_cast<double>(sw) + 0.5);
    return dh < 1 ? 1 : dh;
}

namespace {

// Which source column each destination column takes: (x * sw) / dw.
std::vector<int64_t> columnTable(int64_t sw, int64_t dw) {
    std::vector<int64_t> t(static_cast<size_t>(dw));
    for (int64_t x = 0; x < dw; ++x) t[static_cast<size_t>(x)] = x * sw / dw;
    return t;
}

// Byte offsets of the source pixels of each destination column.
std::vector<uint32_t> columnOffsets(int64_t sw, int64_t dw) {
    std::vector<uint32_t> t(static_cast<size_t>(dw));
    for (int64_t x = 0; x < dw; ++x) t[static_cast<size_t>(x)] = static_cast<uint32_t>(x * sw / dw * 4);
    return t;
}

// Rows of the grabbed screen, sampled down to `dw` x `dh` on the fly: only
// the pixels the scaled picture needs are ever read. Pixels the screen
// already gave at that size are taken as they are.
class ScreenRows {
public:
    ScreenRows(const ScreenPixels& px, int64_t dw, int64_t dh)
        : px_(px), dw_(dw), dh_(dh), scaled_(dw != px.width || dh != px.height),
          cols_(scaled_ ? columnOffsets(px.width, dw) : std::vector<uint32_t>{}) {}
    int64_t sourceRow(int64_t y) const { return scaled_ ? y * px_.height / dh_ : y; }
    // Samples row `y` into `kept` (dw pixels of 4 bytes); true if any differed.
    bool sampleInto(int64_t y, uint8_t* kept) const {
        const uint8_t* src = px_.data + sourceRow(y) * px_.stride;
        const size_t bytes = static_cast<size_t>(dw_) * 4;
        if (!scaled_) {
            if (std::memcmp(kept, src, bytes) == 0) return false;
            std::memcpy(kept, src, bytes);
            return true;
        }
        // One pass: read each sampled pixel, note a difference, store it.
        const uint32_t* off = cols_.data();
        uint32_t diff = 0;
        for (int64_t x = 0; x < dw_; ++x) {
            uint32_t now, was;
            std::memcpy(&now, src + off[x], 4);
            std::memcpy(&was, kept + x * 4, 4);
            diff |= now ^ was;
            std::memcpy(kept + x * 4, &now, 4);
        }
        return diff != 0;
    }

private:
    const ScreenPixels& px_;
    int64_t dw_, dh_;
    bool scaled_;
    std::vector<uint32_t> cols_;
};

// The sampled picture the last frame was encoded from, and its bytes: a
// screen whose sampled pixels did not change gives those very bytes again
// (the encoder is deterministic), without encoding.
struct LastFrame {
    Rect display;  // where on the desktop it was grabbed
    bool pointer = false;  // with the mouse pointer drawn in
    int64_t dw = 0, dh = 0, quality = 0;
    PixelOrder order = PixelOrder::BGRX;
    PixelBytes sampled;  // dw x dh pixels of 4 bytes, rows packed
    FrameBytes bytes;    // empty: nothing kept
    // The sampled picture is not known to be the last grab's (it was just
    // made, or the last encode failed): compare every row, whatever the
    // screen reports.
    bool compareAll = true;

    bool fits(const Rect& at, bool withPointer, const ScreenPixels& px, int64_t w, int64_t h, int64_t q) const {
        return bytes && display == at && pointer == withPointer && dw == w && dh == h && quality == q &&
               order == px.order;
    }
    const uint8_t* rowAt(int64_t y) const { return sampled.data() + y * dw * 4; }
    uint8_t* rowAt(int64_t y) { return sampled.data() + y * dw * 4; }
};

// The kept sampled picture as rows to encode.
class KeptRows final : public RowSource {
public:
    explicit KeptRows(const LastFrame& f) : f_(f) {}
    int64_t width() const override { return f_.dw; }
    int64_t height() const override { return f_.dh; }
    PixelOrder order() const override { return f_.order; }
    const uint8_t* row(int64_t y, uint8_t*) const override { return f_.rowAt(y); }

private:
    const LastFrame& f_;
};

// Brings `last` up to the grab, flagging in `bands` the 16-row bands of the
// scaled picture where a sampled pixel changed; true if any did. Only rows
// whose source row the screen reports as changed are sampled again.
bool updateSampled(LastFrame& last, const ScreenPixels& px, const ScreenRows& rows, std::vector<bool>& bands) {
    const bool all = px.anyRow || last.compareAll;
    bands.assign(static_cast<size_t>((last.dh + 15) / 16), false);
    bool changed = false;
    auto range = px.changed.begin();
    for (int64_t y = 0; y < last.dh; ++y) {
        if (!all) {
            const int64_t sy = rows.sourceRow(y);
            while (range != px.changed.end() && range->end <= sy) ++range;
            if (range == px.changed.end()) break;
            if (sy < range->begin) continue;
        }
        if (rows.sampleInto(y, last.rowAt(y))) {
            bands[static_cast<size_t>(y / 16)] = true;
            changed = true;
        }
    }
    return changed;
}

// The process's one screen connection and what its last frame was made of.
struct SharedScreen {
    std::mutex mu;
    std::unique_ptr<Screen> screen;
    LastFrame last;
    BandEncoder encoder;  // keeps the coefficients of last.bytes
    std::vector<bool> bands;
};

// Never destroyed: a capture task may still be inside a grab while the
// process exits.
SharedScreen& sharedScreen() {
    static auto* s = new SharedScreen;
    return *s;
}

// The size a display of `w` x `h` is sent at, at most `maxWidth` wide
// (0: no limit).
ScaleTo sentSize(int64_t w, int64_t h, int64_t maxWidth) {
    if (maxWidth > 0 && maxWidth < w) return {maxWidth, scaledHeight(w, h, maxWidth)};
    return {w, h};
}

// Display `index` now, through the shared connection (opened on first
// use), where it lies and the size it is sent at; with `s.mu` held.
Result<ScreenPixels> grabDisplay(SharedScreen& s, int index, bool withPointer, int64_t maxWidth, Rect& at,
                                 ScaleTo& size) {
    if (!s.screen) s.screen = openScreen();
    auto bounds = s.screen->displayBounds(index);
    if (!bounds.ok()) return Result<ScreenPixels>::fail(*bounds.err);
    at = bounds.value;
    size = sentSize(at.width(), at.height(), maxWidth);
    const bool smaller = size.width < at.width() || size.height < at.height();
    return s.screen->grab(bounds.value, withPointer, smaller ? size : ScaleTo{});
}

}  // namespace

Result<std::vector<Monitor>> listDisplays() {
    SharedScreen& s = sharedScreen();
    std::lock_guard lk(s.mu);
    if (!s.screen) s.screen = openScreen();
    return s.screen->monitors();
}

Result<FrameBytes> captureScreenJpeg(int64_t maxWidth, int64_t quality, int display, bool withPointer) {
    SharedScreen& s = sharedScreen();
    std::lock_guard lk(s.mu);
    Rect at;
    ScaleTo size;
    auto px = grabDisplay(s, display, withPointer, maxWidth, at, size);
    if (!px.ok()) return Result<FrameBytes>::fail(*px.err);
    const int64_t dw = size.width, dh = size.height;
    LastFrame& last = s.last;
    const ScreenRows rows(px.value, dw, dh);
    if (!last.fits(at, withPointer, px.value, dw, dh, quality)) {
        last.bytes.reset();
        last.display = at;
        last.pointer = withPointer;
        last.dw = dw, last.dh = dh, last.quality = quality, last.order = px.value.order;
        last.sampled.resize(static_cast<size_t>(dw * dh * 4));
        last.compareAll = true;
        // A copy that differs everywhere is not needed: compareAll makes
        // updateSampled copy every row that differs from whatever is there.
        std::memset(last.sampled.data(), 0, last.sampled.size());
        updateSampled(last, px.value, rows, s.bands);
        s.bands.assign(s.bands.size(), true);
    } else if (!updateSampled(last, px.value, rows, s.bands)) {
        last.compareAll = false;
        return last.bytes;
    }
    auto frame = s.encoder.encode(KeptRows(last), quality, s.bands, last.bytes);
    last.bytes = frame.ok() ? frame.value : FrameBytes{};
    last.compareAll = !frame.ok();
    return frame;
}

void waitForScreenChange(std::chrono::steady_clock::time_point until, const sharing::StopSignal& stop) {
    SharedScreen& s = sharedScreen();
    std::optional<DrawingWait> w;
    {
        std::lock_guard lk(s.mu);
        // Only a wait after a capture that kept its bytes: otherwise the
        // picture sampled last is not the screen's last grab.
        if (s.screen && s.last.bytes && !s.last.compareAll) w = s.screen->drawingWait(until);
    }
    if (w) waitForDrawing(*w, until, stop);
}

Picture scale(const Picture& src, int64_t maxWidth) {
    const int64_t sw = src.bounds.width(), sh = src.bounds.height(), dw = maxWidth;
    const int64_t dh = scaledHeight(sw, sh, dw);
    Picture dst = Picture::blank(dw, dh);
    const auto cols = columnTable(sw, dw);
    int64_t prevSy = -1;
    for (int64_t y = 0; y < dh; ++y) {
        const int64_t sy = y * sh / dh;
        uint8_t* out = dst.pix.data() + y * dst.stride;
        if (sy == prevSy) {  // same source row as the row above: copy it whole
            std::memcpy(out, out - dst.stride, static_cast<size_t>(dw) * 4);
            continue;
        }
        prevSy = sy;
        const uint8_t* in = src.pix.data() + sy * src.stride;
        for (int64_t x = 0; x < dw; ++x) std::memcpy(out + x * 4, in + cols[static_cast<size_t>(x)] * 4, 4);
    }
    return dst;
}

}  // namespace pc_client
