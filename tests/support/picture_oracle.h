// Test oracles for the capture: a picture encoded through the program's
// own encoder, and display 0 as a picture read through a screen connection
// of the test's own (so the program's shared connection and what it
// tracks are left alone).
#pragma once

#include <cstdint>

#include "capture/jpeg.h"
#include "core/frame_bytes.h"
#include "core/picture.h"
#include "capture/screen.h"

namespace testsupport {

// Rows of an RGBA picture as the encoder's source.
class PictureRows final : public pc_client::RowSource {
public:
    explicit PictureRows(const pc_client::Picture& p) : p_(p) {}
    int64_t width() const override { return p_.bounds.width(); }
    int64_t height() const override { return p_.bounds.height(); }
    pc_client::PixelOrder order() const override { return pc_client::PixelOrder::RGBX; }
    const uint8_t* row(int64_t y, uint8_t*) const override { return p_.pix.data() + y * p_.stride; }

private:
    const pc_client::Picture& p_;
};

inline sharing::Result<sharing::FrameBytes> encodePicture(const pc_client::Picture& p, int64_t quality) {
    return pc_client::encodeJpeg(PictureRows(p), quality);
}

// A grab's pixels as an RGBA picture with bounds from (0, 0), alpha 255.
pc_client::PicturePtr pictureOf(const pc_client::ScreenPixels& g);

// Display 0 as an RGBA picture with bounds from (0, 0), alpha 255.
sharing::Result<pc_client::PicturePtr> screenPicture(int display = 0, bool withPointer = false);

}  // namespace testsupport
