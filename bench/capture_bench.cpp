// Where the time of one frame goes on the sending side: grab, scale,
// colour conversion, JPEG coding and the whole captureScreenJpeg for each
// preset, with the JPEG library's own encodes of the same pictures as
// baselines in the same run.
#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench_screen.h"
#include "capture/capture.h"
#include "capture/jpeg.h"
#include "capture/screen.h"
#include "capture/ycbcr.h"
#include "picture_oracle.h"
// Last: Xlib's macros and its own `Picture` type.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "bench_scene.h"

namespace {

bench::DesktopScreen& desktop() {
    static bench::DesktopScreen d;
    return d;
}

struct Preset {
    int64_t width, quality;
};
constexpr Preset kPresets[] = {{640, 55}, {800, 70}, {960, 85}, {1280, 85}, {960, 80}};

void presetArgs(benchmark::internal::Benchmark* b) {
    for (auto p : kPresets) b->Args({p.width, p.quality});
}

pc_client::Picture scaledDesktop(int64_t width) { return pc_client::scale(desktop().picture, width); }

void BM_Grab(benchmark::State& state) {
    desktop();
    auto screen = pc_client::openScreen();
    for (auto _ : state) {
        auto r = screen->displayBounds(0);
        auto px = screen->grab(r.value);
        if (!px.ok()) state.SkipWithError(px.err->text.c_str());
        benchmark::DoNotOptimize(px.value.data);
    }
}
BENCHMARK(BM_Grab)->Unit(benchmark::kMillisecond);

void BM_ScalePicture(benchmark::State& state) {
    const auto& src = desktop().picture;
    for (auto _ : state) benchmark::DoNotOptimize(pc_client::scale(src, state.range(0)));
}
BENCHMARK(BM_ScalePicture)->Arg(800)->Arg(1280)->Unit(benchmark::kMillisecond);

void BM_ColourConvert(benchmark::State& state) {
    const auto pic = scaledDesktop(state.range(0));
    const int64_t w = pic.bounds.width(), h = pic.bounds.height() / 2 * 2;
    std::vector<uint8_t> y(w * 2), cb(w / 2), cr(w / 2);
    for (auto _ : state) {
        for (int64_t row = 0; row < h; row += 2)
            pc_client::convertRowPair(pic.at(0, row), pic.at(0, row + 1), w, pc_client::PixelOrder::RGBX, y.data(),
                                      y.data() + w, cb.data(), cr.data());
        benchmark::ClobberMemory();
    }
    state.counters["pixels"] = double(w * h);
}
BENCHMARK(BM_ColourConvert)->Arg(800)->Arg(1280)->Unit(benchmark::kMicrosecond);

// Ours: colour conversion, 4:2:0 averaging and coding into the fixed layout.
void BM_EncodeOurs(benchmark::State& state) {
    const auto pic = scaledDesktop(state.range(0));
    size_t bytes = 0;
    for (auto _ : state) {
        auto r = testsupport::encodePicture(pic, state.range(1));
        bytes = r.value->size();
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_EncodeOurs)->Apply(presetArgs)->Unit(benchmark::kMillisecond);

// The library alone on ready-made 4:2:0 planes (DCT and entropy coding only):
// the floor for our encode.
void BM_EncodeLibraryRaw(benchmark::State& state) {
    const auto pic = scaledDesktop(state.range(0));
    const int64_t w = pic.bounds.width(), h = pic.bounds.height();
    const int64_t pw = (w + 15) / 16 * 16, ph = (h + 15) / 16 * 16;
    // The same picture's planes, edge rows and columns repeated.
    std::vector<uint8_t> Y(pw * ph), Cb(pw * ph / 4), Cr(pw * ph / 4);
    std::vector<uint8_t> r0(pw * 4), r1(pw * 4);
    auto paddedRow = [&](int64_t y, std::vector<uint8_t>& out) {
        const uint8_t* src = pic.at(0, std::min(y, h - 1));
        for (int64_t x = 0; x < pw; ++x) std::memcpy(&out[x * 4], src + std::min(x, w - 1) * 4, 4);
    };
    for (int64_t y = 0; y < ph; y += 2) {
        paddedRow(y, r0);
        paddedRow(y + 1, r1);
        pc_client::convertRowPair(r0.data(), r1.data(), pw, pc_client::PixelOrder::RGBX, &Y[y * pw],
                                  &Y[(y + 1) * pw], &Cb[y / 2 * (pw / 2)], &Cr[y / 2 * (pw / 2)]);
    }
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    for (auto _ : state) {
        jpeg_mem_dest(&c, &out, &outSize);
        c.image_width = static_cast<JDIMENSION>(w);
        c.image_height = static_cast<JDIMENSION>(h);
        c.input_components = 3;
        c.in_color_space = JCS_YCbCr;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, static_cast<int>(state.range(1)), TRUE);
        c.raw_data_in = TRUE;
        c.dct_method = JDCT_ISLOW;
        jpeg_start_compress(&c, TRUE);
        JSAMPROW yr[16], cbr[8], crr[8];
        JSAMPARRAY planes[3] = {yr, cbr, crr};
        for (int64_t row = 0; row < ph; row += 16) {
            for (int i = 0; i < 16; ++i) yr[i] = Y.data() + (row + i) * pw;
            for (int i = 0; i < 8; ++i) cbr[i] = Cb.data() + (row / 2 + i) * (pw / 2), crr[i] = Cr.data() + (row / 2 + i) * (pw / 2);
            jpeg_write_raw_data(&c, planes, 16);
        }
        jpeg_finish_compress(&c);
    }
    free(out);
    jpeg_destroy_compress(&c);
}
BENCHMARK(BM_EncodeLibraryRaw)->Apply(presetArgs)->Unit(benchmark::kMillisecond);

// The library from RGBX pixels with its own colour conversion and chroma
// down-sampling: what a plain use of the library costs.
void BM_EncodeLibraryRgb(benchmark::State& state) {
    const auto pic = scaledDesktop(state.range(0));
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    for (auto _ : state) {
        jpeg_mem_dest(&c, &out, &outSize);
        c.image_width = static_cast<JDIMENSION>(pic.bounds.width());
        c.image_height = static_cast<JDIMENSION>(pic.bounds.height());
        c.input_components = 4;
        c.in_color_space = JCS_EXT_RGBX;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, static_cast<int>(state.range(1)), TRUE);
        c.dct_method = JDCT_ISLOW;
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            JSAMPROW row = const_cast<uint8_t*>(pic.at(0, c.next_scanline));
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
    }
    free(out);
    jpeg_destroy_compress(&c);
}
BENCHMARK(BM_EncodeLibraryRgb)->Apply(presetArgs)->Unit(benchmark::kMillisecond);

void BM_CaptureScreenJpeg(benchmark::State& state) {
    desktop();
    size_t bytes = 0;
    for (auto _ : state) {
        auto r = pc_client::captureScreenJpeg(state.range(0), state.range(1));
        if (!r.ok()) state.SkipWithError(r.err->text.c_str());
        else bytes = r.value->size();
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_CaptureScreenJpeg)->Apply(presetArgs)->Unit(benchmark::kMillisecond);

// Captures once after each `draw(display, root, gc, step)` (on a connection
// of its own, closed at the end); the drawing is not timed. Step 0 last.
template <class Draw>
void captureAfterEachDrawing(benchmark::State& state, Draw draw) {
    Display* d = XOpenDisplay(nullptr);
    const Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetSubwindowMode(d, gc, IncludeInferiors);
    size_t bytes = 0;
    int step = 0;
    for (auto _ : state) {
        state.PauseTiming();
        draw(d, root, gc, ++step);
        XSync(d, False);
        state.ResumeTiming();
        auto r = pc_client::captureScreenJpeg(state.range(0), state.range(1));
        if (!r.ok()) state.SkipWithError(r.err->text.c_str());
        else bytes = r.value->size();
    }
    state.counters["bytes"] = double(bytes);
    draw(d, root, gc, 0);
    XSync(d, False);
    XFreeGC(d, gc);
    XCloseDisplay(d);
}

// A 32x32 patch in a corner changing colour before each capture: what a
// frame costs when little of the screen changes (damage, band read, the
// changed bands re-worked, the whole scan entropy-coded again).
void BM_CaptureSmallChange(benchmark::State& state) {
    desktop();
    captureAfterEachDrawing(state, [](Display* d, Window root, GC gc, int step) {
        XSetForeground(d, gc, static_cast<unsigned long>(step) * 0x3f1d27u);
        XFillRectangle(d, root, gc, 1880, 1040, 32, 32);
    });
}
BENCHMARK(BM_CaptureSmallChange)->Args({800, 70})->Unit(benchmark::kMillisecond);

// The whole picture scrolled sideways before each capture: nothing to
// skip (every band read, sampled, converted and coded again).
void BM_CaptureFullMotion(benchmark::State& state) {
    const pc_client::Picture& pic = desktop().picture;
    Pixmap strip = 0;  // freed with the drawing connection
    captureAfterEachDrawing(state, [&](Display* d, Window root, GC gc, int step) {
        if (!strip) strip = bench::desktopStrip(d, root, gc, pic);
        bench::scrollStep(d, root, gc, strip, pic, step);
    });
}
BENCHMARK(BM_CaptureFullMotion)->Args({800, 70})->Args({1280, 85})->Unit(benchmark::kMillisecond);

// Receiving side: decoding a sender's frame into an RGBA picture, ours
// (fresh picture per frame, whole stream checked) against the library's
// plain decode of the same bytes into a buffer it reuses.
void BM_DecodeOurs(benchmark::State& state) {
    const auto frame = *testsupport::encodePicture(scaledDesktop(state.range(0)), state.range(1)).value;
    for (auto _ : state) {
        auto r = pc_client::decodeJpeg(frame);
        if (!r.ok()) state.SkipWithError(r.err->text.c_str());
        benchmark::DoNotOptimize(r.value);
    }
}
BENCHMARK(BM_DecodeOurs)->Args({800, 70})->Args({1280, 85})->Unit(benchmark::kMillisecond);

void BM_DecodeLibrary(benchmark::State& state) {
    const auto frame = *testsupport::encodePicture(scaledDesktop(state.range(0)), state.range(1)).value;
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    std::vector<uint8_t> out;
    for (auto _ : state) {
        jpeg_mem_src(&d, frame.data(), frame.size());
        jpeg_read_header(&d, TRUE);
        d.out_color_space = JCS_EXT_RGBA;
        jpeg_start_decompress(&d);
        out.resize(size_t(d.output_width) * d.output_height * 4);
        while (d.output_scanline < d.output_height) {
            JSAMPROW row = out.data() + size_t(d.output_scanline) * d.output_width * 4;
            jpeg_read_scanlines(&d, &row, 1);
        }
        jpeg_finish_decompress(&d);
        benchmark::DoNotOptimize(out.data());
    }
    jpeg_destroy_decompress(&d);
}
BENCHMARK(BM_DecodeLibrary)->Args({800, 70})->Args({1280, 85})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
