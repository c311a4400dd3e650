#include "ycbcr.h"

namespace pc_client {

namespace {

// R at byte RI, B at byte BI of each 4-byte pixel. Written as plain array
// arithmetic on 32-bit lanes so the compiler vectorises it; it is compiled
// twice, for the baseline x86-64 and for AVX2, and the processor picks.
template <int RI, int BI>
inline __attribute__((always_inline)) void convertPair(const uint8_t* __restrict r0,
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

using PairFn = void (*)(const uint8_t*, const uint8_t*, int64_t, uint8_t*, uint8_t*, uint8_t*, uint8_t*);

template <int RI, int BI>
void convertBaseline(const uint8_t* a, const uint8_t* b, int64_t n, uint8_t* y0, uint8_t* y1, uint8_t* cb,
                     uint8_t* cr) {
    convertPair<RI, BI>(a, b, n, y0, y1, cb, cr);
}

#if defined(__x86_64__)
template <int RI, int BI>
__attribute__((target("avx2"))) void convertAvx2(const uint8_t* a, const uint8_t* b, int64_t n, uint8_t* y0,
                                                 uint8_t* y1, uint8_t* cb, uint8_t* cr) {
    convertPair<RI, BI>(a, b, n, y0, y1, cb, cr);
}
#endif

template <int RI, int BI>
PairFn pick() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return convertAvx2<RI, BI>;
#endif
    return convertBaseline<RI, BI>;
}

}  // namespace

void convertRowPair(const uint8_t* row0, const uint8_t* row1, int64_t width, PixelOrder order, uint8_t* y0,
                    uint8_t* y1, uint8_t* cb, uint8_t* cr) {
    static const PairFn bgrx = pick<2, 0>(), rgbx = pick<0, 2>();
    (order == PixelOrder::BGRX ? bgrx : rgbx)(row0, row1, width / 2, y0, y1, cb, cr);
}

}  // namespace pc_client
