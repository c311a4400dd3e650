#include "capture/jpeg.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>

#include "capture/ycbcr.h"
#include "colour_oracle.h"
#include "jpeg_walk.h"
#include "picture_oracle.h"
#include "picture_window.h"

using pc_client::decodeJpeg;
using testsupport::encodePicture;
using pc_client::Picture;
using testsupport::Segment;

// The largest single allocation through operator new since the last reset:
// a refused stream must not have made room for its declared picture. (GCC
// cannot see that the replaced operators pair malloc with free.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<size_t> gLargestNew{0};

void* operator new(size_t n) {
    size_t seen = gLargestNew.load(std::memory_order_relaxed);
    while (n > seen && !gLargestNew.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr uint8_t kLumaK1[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                 14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                 18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

std::vector<uint8_t> encode(const Picture& p, int64_t q) {
    auto r = encodePicture(p, q);
    EXPECT_TRUE(r.ok()) << (r.err ? r.err->text : "");
    return r.ok() ? *r.value : std::vector<uint8_t>{};
}

TEST(JpegLayout, SegmentsLengthsAndTablesAreExactlyTheFixedLayout) {
    struct Case {
        int64_t quality;
        int scale;        // the expected scale factor S
        uint8_t lumaDc;   // expected first luminance quantiser
    };
    const Case cases[] = {{0, 5000, 255}, {1, 5000, 255}, {20, 250, 40}, {50, 100, 16},
                          {70, 60, 10}, {85, 30, 5}, {100, 0, 1}, {150, 0, 1}};
    const Picture pic = testsupport::patternPicture(37, 21);  // odd size: partial MCUs
    for (const auto& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality));
        const auto bytes = encode(pic, c.quality);
        ASSERT_GE(bytes.size(), 4u);
        EXPECT_EQ(bytes[0], 0xFF);
        EXPECT_EQ(bytes[1], 0xD8);
        EXPECT_EQ(bytes[2], 0xFF);
        EXPECT_EQ(bytes[3], 0xDB);
        EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
        EXPECT_EQ(bytes[bytes.size() - 1], 0xD9);

        std::vector<Segment> segs;
        size_t scanEnd = 0;
        ASSERT_TRUE(testsupport::walkJpeg(bytes, segs, scanEnd));
        ASSERT_EQ(segs.size(), 5u);
        for (size_t i = 0; i < segs.size(); ++i) {
            EXPECT_EQ(segs[i].marker, testsupport::kFrameSegments[i].marker);
            EXPECT_EQ(segs[i].length, testsupport::kFrameSegments[i].length);
        }
        // DQT: table 0 then table 1, 8-bit, zig-zag order, Annex K scaled.
        const auto& dqt = segs[1].body;
        EXPECT_EQ(dqt[0], 0x00);
        EXPECT_EQ(dqt[65], 0x01);
        const int64_t q = std::clamp<int64_t>(c.quality, 1, 100);
        const int64_t s = q < 50 ? 5000 / q : 200 - 2 * q;
        EXPECT_EQ(s, c.scale);
        for (int k = 0; k < 64; ++k) {
            const int64_t want = std::clamp<int64_t>((kLumaK1[kZigZag[k]] * s + 50) / 100, 1, 255);
            ASSERT_EQ(dqt[1 + k], want) << "zig-zag position " << k;
        }
        EXPECT_EQ(dqt[1], c.lumaDc);
        // SOF0: precision 8, size, components 1/2/3 at 2x2/1x1/1x1 with tables 0/1/1.
        const auto& sof = segs[2].body;
        EXPECT_EQ(sof, testsupport::sof0Body(37, 21));
        // DHT: four tables, DC0, AC0, DC1, AC1.
        const auto& dht = segs[3].body;
        EXPECT_EQ(dht[0], 0x00);
        EXPECT_EQ(dht[1 + 16 + 12], 0x10);
        EXPECT_EQ(dht[(1 + 16 + 12) + (1 + 16 + 162)], 0x01);
        EXPECT_EQ(dht[2 * (1 + 16 + 12) + (1 + 16 + 162)], 0x11);
        // SOS: 3 components, tables 0/0, 1/1, 1/1, full spectrum, no approximation.
        EXPECT_EQ(segs[4].body, (std::vector<uint8_t>{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
        // No restart marker (nor any other marker) inside the scan.
        for (size_t i = segs[4].offset + 14; i + 1 < scanEnd; ++i)
            if (bytes[i] == 0xFF) {
                ASSERT_EQ(bytes[i + 1], 0x00) << "marker inside scan at " << i;
            }
    }
}

TEST(JpegLayout, HuffmanTablesAreTheTypicalOnesTheLibraryCodesWith) {
    // The library codes the scan with its built-in standard tables; the DHT
    // we write must hold exactly those.
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    c.in_color_space = JCS_YCbCr;
    c.input_components = 3;
    jpeg_set_defaults(&c);
    const auto bytes = encode(testsupport::patternPicture(16, 16), 75);
    std::vector<Segment> segs;
    size_t scanEnd;
    ASSERT_TRUE(testsupport::walkJpeg(bytes, segs, scanEnd));
    const uint8_t* p = segs[3].body.data();
    JHUFF_TBL* tables[4] = {c.dc_huff_tbl_ptrs[0], c.ac_huff_tbl_ptrs[0], c.dc_huff_tbl_ptrs[1], c.ac_huff_tbl_ptrs[1]};
    for (JHUFF_TBL* t : tables) {
        ++p;  // class and id
        int count = 0;
        for (int i = 1; i <= 16; ++i) {
            EXPECT_EQ(*p++, t->bits[i]);
            count += t->bits[i];
        }
        for (int i = 0; i < count; ++i) EXPECT_EQ(*p++, t->huffval[i]);
    }
    jpeg_destroy_compress(&c);
}

double meanAbsDiff(const Picture& a, const Picture& b) {
    double sum = 0;
    for (int64_t y = 0; y < a.bounds.height(); ++y)
        for (int64_t x = 0; x < a.bounds.width(); ++x)
            for (int ch = 0; ch < 3; ++ch) sum += std::abs(int(a.at(x, y)[ch]) - int(b.at(x, y)[ch]));
    return sum / double(a.bounds.width() * a.bounds.height() * 3);
}

TEST(JpegRoundTrip, DecodesToTheSamePictureWithinJpegTolerance) {
    struct Case {
        int w, h;
    };
    // Sizes that end mid-block and mid-MCU on either side, and a single pixel.
    for (auto c : {Case{800, 450}, Case{33, 17}, Case{1, 1}, Case{17, 240}, Case{250, 9}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        Picture pic = Picture::blank(c.w, c.h);
        // Smooth gradients: what JPEG keeps well; an edge fault shows.
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                uint8_t* px = pic.at(x, y);
                px[0] = uint8_t(x * 255 / std::max(1, c.w - 1));
                px[1] = uint8_t(y * 255 / std::max(1, c.h - 1));
                px[2] = uint8_t(128 + (x - y) / 4);
                px[3] = 255;
            }
        const auto bytes = encode(pic, 95);
        auto back = decodeJpeg(bytes);
        ASSERT_TRUE(back.ok()) << back.err->text;
        ASSERT_EQ(back.value->bounds, pic.bounds);
        EXPECT_LT(meanAbsDiff(pic, *back.value), 2.5);
        EXPECT_EQ(back.value->at(c.w - 1, c.h - 1)[3], 255);
        // The bottom-right pixel sits in the edge MCU: compare it alone too.
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(back.value->at(c.w - 1, c.h - 1)[ch], pic.at(c.w - 1, c.h - 1)[ch], 12);
    }
}

TEST(JpegRoundTrip, FlatColoursKeepTheirValueAndAlphaIsIgnored) {
    const uint8_t colours[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}, {40, 90, 200}};
    for (auto& col : colours) {
        Picture pic = Picture::blank(24, 24);
        for (int i = 0; i < 24 * 24; ++i) {
            pic.pix[i * 4] = col[0], pic.pix[i * 4 + 1] = col[1], pic.pix[i * 4 + 2] = col[2];
            pic.pix[i * 4 + 3] = uint8_t(i);  // alpha must not matter
        }
        auto back = decodeJpeg(encode(pic, 100));
        ASSERT_TRUE(back.ok());
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(back.value->at(12, 12)[ch], col[ch], 3);
    }
}

TEST(JpegColour, ChromaIsTheRoundedMeanOfTheFourPixelsValues) {
    // Two rows of four pixels in RGBX order.
    const uint8_t r0[16] = {255, 0, 0, 0, 0, 255, 0, 0, 10, 20, 30, 0, 200, 100, 50, 0};
    const uint8_t r1[16] = {0, 0, 255, 0, 255, 255, 255, 0, 1, 2, 3, 0, 4, 5, 6, 0};
    uint8_t y0[4], y1[4], cb[2], cr[2];
    pc_client::convertRowPair(r0, r1, 4, pc_client::PixelOrder::RGBX, y0, y1, cb, cr);
    for (int pair = 0; pair < 2; ++pair) {
        const uint8_t* px[4] = {r0 + pair * 8, r0 + pair * 8 + 4, r1 + pair * 8, r1 + pair * 8 + 4};
        int sb = 0, sr = 0;
        for (auto* p : px) sb += testsupport::cbOf(p[0], p[1], p[2]), sr += testsupport::crOf(p[0], p[1], p[2]);
        EXPECT_EQ(cb[pair], (sb + 2) / 4);
        EXPECT_EQ(cr[pair], (sr + 2) / 4);
        EXPECT_EQ(y0[pair * 2], testsupport::lumaOf(px[0][0], px[0][1], px[0][2]));
        EXPECT_EQ(y1[pair * 2 + 1], testsupport::lumaOf(px[3][0], px[3][1], px[3][2]));
    }
    // JFIF values at the corners of the colour cube.
    EXPECT_EQ(testsupport::lumaOf(255, 255, 255), 255);
    EXPECT_EQ(testsupport::cbOf(0, 0, 255), 255);
    EXPECT_EQ(testsupport::crOf(255, 0, 0), 255);
    EXPECT_EQ(testsupport::cbOf(128, 128, 128), 128);
}

// The row conversion works sixteen pixels at a time where the processor
// allows and pixel by pixel for the rest: both must give the formula's
// bytes, in either byte order, for widths on and off the step, on random
// pixels and on the extremes where a rounding or a saturation would show.
TEST(JpegColour, EveryPixelOfARowPairIsTheFormulasValueWhateverTheWidthAndOrder) {
    std::mt19937 rng(7);
    const struct {
        pc_client::PixelOrder order;
        int ri, bi;
    } orders[] = {{pc_client::PixelOrder::RGBX, 0, 2}, {pc_client::PixelOrder::BGRX, 2, 0}};
    for (const auto& o : orders)
        for (int w : {2, 14, 16, 18, 30, 32, 34, 800, 1282}) {
            for (int fill = 0; fill < 4; ++fill) {  // random, white, black, saturated corners
                std::vector<uint8_t> r0(static_cast<size_t>(w) * 4), r1(r0.size());
                for (size_t i = 0; i < r0.size(); ++i) {
                    const uint8_t corner = (rng() & 1) ? 255 : 0;
                    r0[i] = fill == 0 ? uint8_t(rng()) : fill == 1 ? 255 : fill == 2 ? 0 : corner;
                    r1[i] = fill == 0 ? uint8_t(rng()) : fill == 1 ? 255 : fill == 2 ? 0 : uint8_t(255 - corner);
                }
                std::vector<uint8_t> y0(w), y1(w), cb(w / 2), cr(w / 2);
                pc_client::convertRowPair(r0.data(), r1.data(), w, o.order, y0.data(), y1.data(), cb.data(),
                                          cr.data());
                int wrong = 0;
                for (int x = 0; x < w; ++x) {
                    const uint8_t *a = &r0[x * 4], *b = &r1[x * 4];
                    wrong += y0[x] != testsupport::lumaOf(a[o.ri], a[1], a[o.bi]);
                    wrong += y1[x] != testsupport::lumaOf(b[o.ri], b[1], b[o.bi]);
                }
                for (int x = 0; x < w / 2; ++x) {
                    int sb = 0, sr = 0;
                    for (const uint8_t* p : {&r0[x * 8], &r0[x * 8 + 4], &r1[x * 8], &r1[x * 8 + 4]}) {
                        sb += testsupport::cbOf(p[o.ri], p[1], p[o.bi]);
                        sr += testsupport::crOf(p[o.ri], p[1], p[o.bi]);
                    }
                    wrong += cb[x] != (sb + 2) / 4;
                    wrong += cr[x] != (sr + 2) / 4;
                }
                EXPECT_EQ(wrong, 0) << "width " << w << ", fill " << fill << ", R at byte " << o.ri;
            }
        }
}

TEST(JpegLimits, PicturesOf65536PixelsOnASideAreRefusedWithNoBytes) {
    Picture wide = Picture::blank(65536, 1);
    auto r = encodePicture(wide, 70);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.value);
    EXPECT_FALSE(encodePicture(Picture::blank(1, 65536), 70).ok());
    // The library codes at most 65500 pixels per side; with the padding to
    // whole 16-pixel blocks 65488 is the widest picture it takes.
    EXPECT_TRUE(encodePicture(Picture::blank(65488, 1), 70).ok());
}

TEST(JpegDecode, DamagedCutOversizedAndForeignInputIsAFailure) {
    const auto good = encode(testsupport::patternPicture(64, 48), 70);
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    std::vector<uint8_t> garbage(1000, 0x42);
    // A valid header declaring 65535 x 65535 pixels.
    std::vector<uint8_t> huge = good;
    for (size_t i = 2; i + 9 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = huge[i + 6] = huge[i + 7] = huge[i + 8] = 0xFF;
            break;
        }
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    for (const auto& c : {Case{"empty", {}}, Case{"cut", cut}, Case{"garbage", garbage}, Case{"huge", huge}}) {
        SCOPED_TRACE(c.name);
        auto r = decodeJpeg(c.bytes);
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.value);
    }
    EXPECT_TRUE(decodeJpeg(good).ok()) << "the decoder recovers after failures";
}

// A stream written by the library itself, with `setup` choosing its kind.
std::vector<uint8_t> libraryJpeg(int w, int h, const std::function<void(jpeg_compress_struct&)>& setup,
                                 int components = 3, J_COLOR_SPACE space = JCS_RGB) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = components;
    c.in_color_space = space;
    jpeg_set_defaults(&c);
    setup(c);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(w * components));
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < w * components; ++x) row[size_t(x)] = uint8_t((x * 7 + int(c.next_scanline) * 3) & 0xFF);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> bytes(out, out + size);
    std::free(out);
    return bytes;
}

// The frame header (SOF0) of `jpeg` with its precision, height and width.
std::vector<uint8_t> withFrameHeader(std::vector<uint8_t> jpeg, int precision, int h, int w) {
    for (size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 4] = uint8_t(precision);
            jpeg[i + 5] = uint8_t(h >> 8), jpeg[i + 6] = uint8_t(h);
            jpeg[i + 7] = uint8_t(w >> 8), jpeg[i + 8] = uint8_t(w);
            break;
        }
    return jpeg;
}

TEST(JpegDecode, OnlyOneScanOf8BitHuffmanGreyOrColourIsTakenAndRefusalsCostNothing) {
    const auto plain = [](jpeg_compress_struct&) {};
    static const jpeg_scan_info kThreeScans[3] = {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool taken;
    };
    const auto good = libraryJpeg(256, 192, plain);
    const Case cases[] = {
        {"baseline colour", good, true},
        {"baseline grey", libraryJpeg(256, 192, plain, 1, JCS_GRAYSCALE), true},
        {"our own frame", encode(testsupport::patternPicture(256, 192), 70), true},
        {"progressive", libraryJpeg(256, 192, [](jpeg_compress_struct& c) { jpeg_simple_progression(&c); }), false},
        {"arithmetic", libraryJpeg(256, 192, [](jpeg_compress_struct& c) { c.arith_code = TRUE; }), false},
        {"CMYK", libraryJpeg(256, 192, [](jpeg_compress_struct& c) { jpeg_set_colorspace(&c, JCS_CMYK); }, 4, JCS_CMYK),
         false},
        {"three scans", libraryJpeg(256, 192,
                                    [](jpeg_compress_struct& c) {
                                        c.scan_info = kThreeScans;
                                        c.num_scans = 3;
                                    }),
         false},
        {"12-bit", withFrameHeader(good, 12, 192, 256), false},
        // 16.7 million pixels declared by a few kilobytes.
        {"declared far beyond its data", withFrameHeader(good, 8, 4096, 4096), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        gLargestNew = 0;
        auto r = decodeJpeg(c.bytes);
        EXPECT_EQ(r.ok(), c.taken) << (r.err ? r.err->text : "");
        if (!c.taken) {
            EXPECT_FALSE(r.value);
            EXPECT_LT(gLargestNew.load(), 256u * 192u * 4u) << "room was made for a picture";
        }
    }
}

}  // namespace

namespace {


// Paints rows [y0, y1) of `p` with a gradient seeded by `seed`.
void paintRows(Picture& p, int64_t y0, int64_t y1, int seed) {
    for (int64_t y = y0; y < y1; ++y)
        for (int64_t x = 0; x < p.bounds.width(); ++x) {
            uint8_t* px = p.pix.data() + y * p.stride + x * 4;
            px[0] = static_cast<uint8_t>(x * 3 + seed * 41);
            px[1] = static_cast<uint8_t>(y * 5 + seed * 17);
            px[2] = static_cast<uint8_t>((x ^ y) + seed);
        }
}

// Change after change on one encoder, the bands it is told of re-worked and
// the rest kept: every frame is byte for byte the plain encode of the same
// picture. 803 x 457 has a partial last band and a padded right edge.
TEST(JpegBands, ReworkingTheChangedBandsGivesThePlainEncodesBytes) {
    Picture pic = testsupport::patternPicture(803, 457);
    const int64_t bands = (457 + 15) / 16;  // 29, the last one 9 rows high
    pc_client::BandEncoder enc;
    auto last = encodePicture(pic, 70).value;
    struct Step {
        const char* what;
        int64_t y0, y1;  // the rows painted
    };
    const Step steps[] = {
        {"one row in the first band", 3, 4},
        {"the last row only", 456, 457},
        {"two neighbouring bands", 30, 34},
        {"a band in the middle", 224, 240},
        {"the same band again", 230, 231},
        {"most of the picture: a whole encode", 0, 400},
        {"after a whole encode, one band", 100, 101},
    };
    int seed = 1;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        paintRows(pic, s.y0, s.y1, seed++);
        std::vector<bool> changed(static_cast<size_t>(bands), false);
        for (int64_t y = s.y0; y < s.y1; ++y) changed[static_cast<size_t>(y / 16)] = true;
        auto got = enc.encode(testsupport::PictureRows(pic), 70, changed, last);
        ASSERT_TRUE(got.ok()) << got.err->text;
        const auto want = encode(pic, 70);
        ASSERT_EQ(got.value->size(), want.size());
        EXPECT_TRUE(*got.value == want);
        last = got.value;
    }
    // Told to forget, it starts again from the picture it is given.
    enc.forget();
    paintRows(pic, 50, 51, seed++);
    const auto plain = encodePicture(pic, 70).value;
    paintRows(pic, 300, 302, seed++);
    std::vector<bool> changed(static_cast<size_t>(bands), false);
    changed[300 / 16] = changed[301 / 16] = true;
    auto got = enc.encode(testsupport::PictureRows(pic), 70, changed, plain);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(*got.value == encode(pic, 70));
}

// Many frames of small changes at random places, sizes and colours, some
// too faint to move a DC value and some that move it (so the rows after a
// changed one are coded again or copied): every frame stays the plain
// encode's bytes. Sizes: a wide picture, and one a few MCUs wide.
TEST(JpegBands, RandomSmallChangesFrameAfterFrameKeepThePlainEncodesBytes) {
    const std::pair<int64_t, int64_t> sizes[] = {{803, 457}, {40, 300}};
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        Picture pic = testsupport::patternPicture(w, h);
        const auto bands = static_cast<size_t>((h + 15) / 16);
        pc_client::BandEncoder enc;
        auto last = encodePicture(pic, 70).value;
        std::mt19937 rng(static_cast<unsigned>(w * h));
        for (int i = 0; i < 60; ++i) {
            std::vector<bool> changed(bands, false);
            for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k) {
                const int64_t pw = 1 + rng() % std::min<int64_t>(w, 24), ph = 1 + rng() % 24;
                const int64_t x0 = rng() % (w - pw + 1), y0 = rng() % (h - ph + 1);
                const bool faint = rng() % 2;
                for (int64_t y = y0; y < y0 + ph; ++y) {
                    for (int64_t x = x0; x < x0 + pw; ++x) {
                        uint8_t* px = pic.pix.data() + y * pic.stride + x * 4;
                        for (int c = 0; c < 3; ++c)
                            px[c] = faint ? static_cast<uint8_t>(px[c] ^ 1) : static_cast<uint8_t>(rng());
                    }
                    changed[static_cast<size_t>(y / 16)] = true;
                }
            }
            auto got = enc.encode(testsupport::PictureRows(pic), 70, changed, last);
            ASSERT_TRUE(got.ok()) << got.err->text;
            ASSERT_TRUE(*got.value == encode(pic, 70)) << "frame " << i;
            last = got.value;
        }
    }
}

}  // namespace
