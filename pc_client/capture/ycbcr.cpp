#include "ycbcr.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pc_client {

namespace {

// R at byte RI, B at byte BI of each 4-byte pixel. Written as plain array
// arithmetic on 32-bit lanes so the compiler vectorises it for the baseline
// x86-64; with AVX2 (the processor is asked once) the hand-vectorised loop
// below does all but the last few pixels of a row.
template <int RI, int BI>
inline __attribute__((always_inline)) void convertPair(const uint8_t* __restrict r0, const uint8_t* __restrict r1,
                                                       int64_t pairs, uint8_t* __restrict y0, uint8_t* __restrict y1,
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
// Sixteen pixels of each row a step. Each 32-bit pixel splits into two
// pairs of 16-bit words, (byte 0, byte 2) and (byte 1, byte 3), which one
// multiply-add each turns into the weighted sums of the formulas above.
// Weights of 32768 and more do not fit a signed word, so they are split:
// 38470 g = -27066 g + (g << 16), and 32768 c = 32767 c + c. Every sum
// is the same integer as the plain formula's, so the bytes are too.
#define PC_AVX2 __attribute__((target("avx2"), always_inline)) inline

// The word weights for (byte 0, byte 2) of a pixel with R at byte RI.
template <int RI>
PC_AVX2 __m256i weights(int16_t forR, int16_t forB) {
    const int lo = RI == 0 ? forR : forB, hi = RI == 0 ? forB : forR;
    return _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(lo)) |
                             static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16));
}

// (a + b + c + d) >> 16.
PC_AVX2 __m256i sum16(__m256i a, __m256i b, __m256i c, __m256i d) {
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(a, b), _mm256_add_epi32(c, d)), 16);
}

struct Ycc {
    __m256i y, cb, cr;
};

// Y, Cb and Cr of the eight pixels at `p`, as 32-bit values.
template <int RI, int BI>
PC_AVX2 Ycc ycc8(const uint8_t* p) {
    const __m256i lowBytes = _mm256_set1_epi32(0x00FF00FF), lowWord = _mm256_set1_epi32(0xFFFF);
    const __m256i half = _mm256_set1_epi32((128 << 16) + 32767);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i rb = _mm256_and_si256(v, lowBytes);                        // byte 0, byte 2
    const __m256i gx = _mm256_and_si256(_mm256_srli_epi32(v, 8), lowBytes);  // G, byte 3
    const __m256i r = RI == 0 ? _mm256_and_si256(rb, lowWord) : _mm256_srli_epi32(rb, 16);
    const __m256i b = BI == 0 ? _mm256_and_si256(rb, lowWord) : _mm256_srli_epi32(rb, 16);
    return Ycc{
        sum16(_mm256_madd_epi16(rb, weights<RI>(19595, 7471)),
              _mm256_madd_epi16(gx, _mm256_set1_epi32(0xFFFF & -27066)), _mm256_slli_epi32(gx, 16),
              _mm256_set1_epi32(32768)),
        sum16(_mm256_madd_epi16(rb, weights<RI>(-11059, 32767)),
              _mm256_madd_epi16(gx, _mm256_set1_epi32(0xFFFF & -21709)), b, half),
        sum16(_mm256_madd_epi16(rb, weights<RI>(32767, -5329)),
              _mm256_madd_epi16(gx, _mm256_set1_epi32(0xFFFF & -27439)), r, half),
    };
}

// Sixteen 32-bit values (a's eight, then b's) as sixteen bytes.
PC_AVX2 __m128i bytes16(__m256i a, __m256i b) {
    const __m256i w = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8);
    return _mm_packus_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
}

// The chroma of eight 2x2 squares, (sum + 2) >> 2, from the values of
// sixteen pixels of the upper row (a0, a1) and of the lower (b0, b1).
PC_AVX2 __m256i quarter(__m256i a0, __m256i a1, __m256i b0, __m256i b1) {
    // Within each 128-bit half: pairs of a then pairs of b; put in order.
    const __m256i s = _mm256_hadd_epi32(_mm256_add_epi32(a0, b0), _mm256_add_epi32(a1, b1));
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_permute4x64_epi64(s, 0xD8), _mm256_set1_epi32(2)), 2);
}

template <int RI, int BI>
__attribute__((target("avx2"))) void convertAvx2(const uint8_t* r0, const uint8_t* r1, int64_t pairs, uint8_t* y0,
                                                 uint8_t* y1, uint8_t* cb, uint8_t* cr) {
    static_assert((RI == 0 && BI == 2) || (RI == 2 && BI == 0));
    // Words cb0-3 cr0-3 cb4-7 cr4-7, as bytes, to cb0-7 then cr0-7.
    const __m128i split = _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15);
    int64_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        const Ycc a0 = ycc8<RI, BI>(r0 + i * 8), a1 = ycc8<RI, BI>(r0 + i * 8 + 32);
        const Ycc b0 = ycc8<RI, BI>(r1 + i * 8), b1 = ycc8<RI, BI>(r1 + i * 8 + 32);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + 2 * i), bytes16(a0.y, a1.y));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + 2 * i), bytes16(b0.y, b1.y));
        const __m256i c = _mm256_packus_epi32(quarter(a0.cb, a1.cb, b0.cb, b1.cb), quarter(a0.cr, a1.cr, b0.cr, b1.cr));
        const __m128i cc =
            _mm_shuffle_epi8(_mm_packus_epi16(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1)), split);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + i), cc);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + i), _mm_unpackhi_epi64(cc, cc));
    }
    convertPair<RI, BI>(r0 + i * 8, r1 + i * 8, pairs - i, y0 + 2 * i, y1 + 2 * i, cb + i, cr + i);
}
#undef PC_AVX2
#endif

template <int RI, int BI>
PairFn pick() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return convertAvx2<RI, BI>;
#endif
    return convertBaseline<RI, BI>;
}

}  // namespace

void convertRowPair(const uint8_t* row0, const uint8_t* row1, int64_t width, PixelOrder order, uint8_t* y0, uint8_t* y1,
                    uint8_t* cb, uint8_t* cr) {
    static const PairFn bgrx = pick<2, 0>(), rgbx = pick<0, 2>();
    (order == PixelOrder::BGRX ? bgrx : rgbx)(row0, row1, width / 2, y0, y1, cb, cr);
}

}  // namespace pc_client
