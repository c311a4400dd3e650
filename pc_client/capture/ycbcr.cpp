#include "ycbcr.h"

// The AVX2 clone is chosen at load time by an ifunc resolver, which
// sanitizer runtimes do not support; sanitized builds keep the baseline.
#if defined(PC_NO_TARGET_CLONES)
#define PC_TARGET_CLONES
#else
#define PC_TARGET_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace pc_client {

namespace {

// R at byte RI, B at byte BI of each 4-byte pixel. Written as plain array
// arithmetic on 32-bit lanes so the compiler vectorises it; the AVX2 clone
// is picked at run time where the processor has it.
template <int RI, int BI>
PC_TARGET_CLONES void convertPair(const uint8_t* __restrict r0,
                                                                    const uint8_t* __restrict r1, int64_t pairs,
                                                                    uint8_t* __restrict y0, uint8_t* __restrict y1,
                                                                    uint8_t* __restrict cb, uint8_t* __restrict cr) {
    for (int64_t i = 0; i < pairs; ++i) {
        const uint8_t* a = r0 + i * 8;
        const uint8_t* b = r1 + i * 8;
        const int ra = a[RI], ga = a[1], ba = a[BI];
        const int rb = a[4 + RI], gb = a[5], bb = a[4 + BI];
        const int rc = b[RI], gc = b[1], bc = b[BI];
        const int rd = b[4 + RI], gd = b[5], bd = b[4 + BI];
        y0[2 * i] = static_cast<uint8_t>((19595 * ra + 38470 * ga + 7471 * ba + 32768) >> 16);
        y0[2 * i + 1] = static_cast<uint8_t>((19595 * rb + 38470 * gb + 7471 * bb + 32768) >> 16);
        y1[2 * i] = static_cast<uint8_t>((19595 * rc + 38470 * gc + 7471 * bc + 32768) >> 16);
        y1[2 * i + 1] = static_cast<uint8_t>((19595 * rd + 38470 * gd + 7471 * bd + 32768) >> 16);
        constexpr int half = (128 << 16) + 32767;
        const int cba = (-11059 * ra - 21709 * ga + 32768 * ba + half) >> 16;
        const int cbb = (-11059 * rb - 21709 * gb + 32768 * bb + half) >> 16;
        const int cbc = (-11059 * rc - 21709 * gc + 32768 * bc + half) >> 16;
        const int cbd = (-11059 * rd - 21709 * gd + 32768 * bd + half) >> 16;
        const int cra = (32768 * ra - 27439 * ga - 5329 * ba + half) >> 16;
        const int crb = (32768 * rb - 27439 * gb - 5329 * bb + half) >> 16;
        const int crc = (32768 * rc - 27439 * gc - 5329 * bc + half) >> 16;
        const int crd = (32768 * rd - 27439 * gd - 5329 * bd + half) >> 16;
        cb[i] = static_cast<uint8_t>((cba + cbb + cbc + cbd + 2) >> 2);
        cr[i] = static_cast<uint8_t>((cra + crb + crc + crd + 2) >> 2);
    }
}

}  // namespace

void convertRowPair(const uint8_t* row0, const uint8_t* row1, int64_t width, PixelOrder order, uint8_t* y0,
                    uint8_t* y1, uint8_t* cb, uint8_t* cr) {
    if (order == PixelOrder::BGRX)
        convertPair<2, 0>(row0, row1, width / 2, y0, y1, cb, cr);
    else
        convertPair<0, 2>(row0, row1, width / 2, y0, y1, cb, cr);
}

}  // namespace pc_client
