/*
 * Checks the picture scaler two ways: `scaledHeight` must round the source aspect to the expected
 * heights, and `scale` must fill each output pixel from the source pixel the integer rule picks.
 * Source pictures store each pixel's own coordinates in its bytes, so a scaled pixel can be read
 * back to name the pixel it was taken from.
 */
#include <gtest/gtest.h>

#include "capture/capture.h"

using pc_client::Picture;
using pc_client::scale;

namespace {

// Each pixel holds its own coordinates, so a scaled pixel names its source.
Picture coordinatePicture(int64_t w, int64_t h) {
    Picture p = Picture::blank(w, h);
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            uint8_t* px = p.at(x, y);
            // Each coordinate is split into a low and a high byte, so values up to 65535 survive;
            // the fourth byte holds y's high byte, not alpha.
            px[0] = uint8_t(x & 0xff);
            px[1] = uint8_t(x >> 8);
            px[2] = uint8_t(y & 0xff);
            px[3] = uint8_t(y >> 8);
        }
    return p;
}

int64_t srcX(const Picture& p, int64_t x, int64_t y) { return p.at(x, y)[0] | (p.at(x, y)[1] << 8); }
int64_t srcY(const Picture& p, int64_t x, int64_t y) { return p.at(x, y)[2] | (p.at(x, y)[3] << 8); }

TEST(Scale, SizesFollowTheRoundedAspect) {
    struct Case {
        int64_t sw, sh, dw, dh;
    };
    const Case cases[] = {
        {1920, 1080, 800, 450},
        {1366, 768, 800, 450},  // 449.78 + 0.5 truncates to 450
        {1366, 768, 640, 360},
        {1280, 1024, 800, 640},
        {4000, 1, 800, 1},      // 0.2 + 0.5 gives 0, raised to 1
        {2560, 1440, 1280, 720},
        {1921, 1081, 960, 540}, // 540.21 + 0.5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " -> " + std::to_string(c.dw));
        EXPECT_EQ(pc_client::scaledHeight(c.sw, c.sh, c.dw), c.dh);
    }
}

TEST(Scale, EveryPixelTakesTheSourcePixelOfTheIntegerRule) {
    for (auto [sw, sh, dw] : {std::tuple{1920, 1080, 800}, std::tuple{1366, 768, 800}, std::tuple{333, 97, 100},
                              std::tuple{4000, 1, 800}}) {
        SCOPED_TRACE(std::to_string(sw) + "x" + std::to_string(sh));
        const Picture src = coordinatePicture(sw, sh);
        const Picture dst = scale(src, dw);
        const int64_t dh = dst.bounds.height();
        // Checking the bounds first means dh, read from the result, is the height that the rule
        // below divides by.
        ASSERT_EQ(dst.bounds, (pc_client::Rect{0, 0, dw, pc_client::scaledHeight(sw, sh, dw)}));
        for (int64_t y = 0; y < dh; ++y)
            for (int64_t x = 0; x < dw; ++x) {
                // The source column is floor(x * sw / dw); for 1920 to 800, x = 3 gives 5760 / 800
                // = 7.
                ASSERT_EQ(srcX(dst, x, y), x * sw / dw) << x << "," << y;
                ASSERT_EQ(srcY(dst, x, y), y * sh / dh) << x << "," << y;
            }
    }
    // The named pixels of a 1920 x 1080 display at width 800.
    const Picture dst = scale(coordinatePicture(1920, 1080), 800);
    // Both axes share the ratio 2.4 here (1080 / 450), so (1, 1) reads floor(2.4) = 2 and (3, 3)
    // reads floor(7.2) = 7.
    EXPECT_EQ(srcX(dst, 1, 1), 2);
    EXPECT_EQ(srcY(dst, 1, 1), 2);
    EXPECT_EQ(srcX(dst, 3, 3), 7);
    EXPECT_EQ(srcY(dst, 3, 3), 7);
}

}  // namespace
