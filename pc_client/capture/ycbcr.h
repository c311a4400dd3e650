// Colour conversion for the JPEG encoder: RGB to Y, Cb, Cr (JFIF, BT.601
// full range) with 4:2:0 chroma, each chroma sample the rounded mean
// (a + b + c + d + 2) / 4 of the four pixels' own Cb or Cr values. Pure
// functions on caller-owned buffers; any thread.
#pragma once

#include <cstdint>

#include "screen.h"

namespace pc_client {

// Converts two source rows of `width` pixels (4 bytes each, in `order`;
// `width` even) into two luminance rows and one row each of Cb and Cr
// holding width / 2 samples.
void convertRowPair(const uint8_t* row0, const uint8_t* row1, int64_t width, PixelOrder order, uint8_t* y0,
                    uint8_t* y1, uint8_t* cb, uint8_t* cr);

}  // namespace pc_client
