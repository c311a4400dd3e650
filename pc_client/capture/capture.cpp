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
// the pixels the scaled picture needs are ever read.
class ScreenRows final : public RowSource {
public:
    ScreenRows(const ScreenPixels& px, int64_t dw, int64_t dh)
        : px_(px), dw_(dw), dh_(dh), scaled_(dw != px.width),
          cols_(scaled_ ? columnOffsets(px.width, dw) : std::vector<uint32_t>{}) {}
    int64_t width() const override { return dw_; }
    int64_t height() const override { return dh_; }
    PixelOrder order() const override { return px_.order; }
    const uint8_t* row(int64_t y, uint8_t* scratch) const override {
        const int64_t sy = scaled_ ? y * px_.height / dh_ : y;
        const uint8_t* src = px_.data + sy * px_.stride;
        if (!scaled_) return src;
        const uint32_t* off = cols_.data();
        for (int64_t x = 0; x < dw_; ++x) std::memcpy(scratch + x * 4, src + off[x], 4);
        return scratch;
    }

private:
    const ScreenPixels& px_;
    int64_t dw_, dh_;
    bool scaled_;
    std::vector<uint32_t> cols_;
};

// The process's one screen connection.
struct SharedScreen {
    std::mutex mu;
    std::unique_ptr<Screen> screen;
};

// Never destroyed: a capture task may still be inside a grab while the
// process exits.
SharedScreen& sharedScreen() {
    static auto* s = new SharedScreen;
    return *s;
}

}  // namespace

Result<FrameBytes> captureScreenJpeg(int64_t maxWidth, int64_t quality) {
    SharedScreen& s = sharedScreen();
    std::lock_guard lk(s.mu);
    if (!s.screen) s.screen = openScreen();
    auto bounds = s.screen->displayBounds(0);
    if (!bounds.ok()) return Result<FrameBytes>::fail(*bounds.err);
    auto px = s.screen->grab(bounds.value);
    if (!px.ok()) return Result<FrameBytes>::fail(*px.err);
    int64_t dw = px.value.width, dh = px.value.height;
    if (maxWidth > 0 && maxWidth < dw) {
        dh = scaledHeight(dw, dh, maxWidth);
        dw = maxWidth;
    }
    return encodeJpeg(ScreenRows(px.value, dw, dh), quality);
}

Result<PicturePtr> captureScreen() {
    SharedScreen& s = sharedScreen();
    std::lock_guard lk(s.mu);
    if (!s.screen) s.screen = openScreen();
    auto bounds = s.screen->displayBounds(0);
    if (!bounds.ok()) return Result<PicturePtr>::fail(*bounds.err);
    auto px = s.screen->grab(bounds.value);
    if (!px.ok()) return Result<PicturePtr>::fail(*px.err);
    const ScreenPixels& g = px.value;
    auto pic = std::make_shared<Picture>(Picture::blank(g.width, g.height));
    const int ri = g.order == PixelOrder::BGRX ? 2 : 0, bi = 2 - ri;
    for (int64_t y = 0; y < g.height; ++y) {
        const uint8_t* in = g.data + y * g.stride;
        uint8_t* out = pic->pix.data() + y * pic->stride;
        for (int64_t x = 0; x < g.width; ++x, in += 4, out += 4) {
            out[0] = in[ri];
            out[1] = in[1];
            out[2] = in[bi];
            out[3] = 255;
        }
    }
    return Result<PicturePtr>{std::move(pic), std::nullopt};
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
