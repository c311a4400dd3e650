// Test oracle: one pixel's Y, Cb and Cr (JFIF, BT.601 full range, 16-bit
// fixed point, rounded), written out on their own for the tests to check
// the encoder's row conversion against.
#pragma once

#include <cstdint>

namespace testsupport {

inline uint8_t lumaOf(int r, int g, int b) { return static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16); }
inline uint8_t cbOf(int r, int g, int b) {
    return static_cast<uint8_t>((-11059 * r - 21709 * g + 32768 * b + (128 << 16) + 32767) >> 16);
}
inline uint8_t crOf(int r, int g, int b) {
    return static_cast<uint8_t>((32768 * r - 27439 * g - 5329 * b + (128 << 16) + 32767) >> 16);
}

}  // namespace testsupport
