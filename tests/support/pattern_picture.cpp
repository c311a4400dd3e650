/*
 * Fills a blank picture with a different formula per channel in x and y, wrapping modulo 256
 * through the casts; alpha is always opaque.
 */
#include "picture_window.h"

namespace testsupport {

pc_client::Picture patternPicture(int w, int h) {
    pc_client::Picture p = pc_client::Picture::blank(w, h);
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
