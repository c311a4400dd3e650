/*
 * Makes comparison pictures from the screen: screenPicture grabs a display's bounds through a
 * screen connection of its own and converts them, and pictureOf copies each 4-byte pixel into
 * RGBA, honouring each buffer's stride.
 */
#include "picture_oracle.h"

namespace testsupport {

using pc_client::Picture;
using pc_client::PicturePtr;
using sharing::Result;

Result<PicturePtr> screenPicture(int display, bool withPointer) {
    auto screen = pc_client::openScreen();
    auto bounds = screen->displayBounds(display);
    // A failure to read the bounds or grab the screen comes back with its error, and no picture is
    // made.
    if (!bounds.ok()) return Result<PicturePtr>::fail(*bounds.err);
    auto px = screen->grab(bounds.value, withPointer);
    if (!px.ok()) return Result<PicturePtr>::fail(*px.err);
    return pictureOf(px.value);
}

PicturePtr pictureOf(const pc_client::ScreenPixels& g) {
    auto pic = std::make_shared<Picture>(Picture::blank(g.width, g.height));
    // ri is the source byte holding red: 2 for BGRX, 0 otherwise; blue is at 2 - ri and green at 1
    // in both orders.
    const int ri = g.order == pc_client::PixelOrder::BGRX ? 2 : 0, bi = 2 - ri;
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
    return pic;
}

}  // namespace testsupport
