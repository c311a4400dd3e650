#include <gtest/gtest.h>

#include "capture/capture.h"
#include "capture/jpeg.h"
#include "capture/screen.h"
#include "desktop_fixture.h"
#include "jpeg_walk.h"
#include "picture_oracle.h"
#include "picture_window.h"
#include "tcp_peer.h"  // waitUntil

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "x_input.h"
#include "xvfb.h"
// Last: Xlib's macros and its own `Picture` type.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#endif

using pc_client::captureScreenJpeg;
using testsupport::PictureWindow;

namespace {

using ScreenTest = testsupport::FullHdDesktopTest;

std::pair<int64_t, int64_t> sofSize(const std::vector<uint8_t>& bytes) {
    std::vector<testsupport::Segment> segs;
    size_t end;
    if (!testsupport::walkJpeg(bytes, segs, end)) return {0, 0};
    for (auto& s : segs)
        if (s.marker == 0xC0) return {(s.body[3] << 8) | s.body[4], (s.body[1] << 8) | s.body[2]};
    return {0, 0};
}

TEST_F(ScreenTest, CaptureSeesAWindowPixelForPixelWithOpaqueAlpha) {
    const pc_client::Picture pic = testsupport::patternPicture(301, 157);
    PictureWindow win(pic, 120, 75);
    ASSERT_TRUE(win.ok());
    auto shot = testsupport::screenPicture();
    ASSERT_TRUE(shot.ok()) << shot.err->text;
    const pc_client::Picture& s = *shot.value;
    ASSERT_EQ(s.bounds, (pc_client::Rect{0, 0, 1920, 1080}));
    for (int y = 0; y < 157; ++y)
        for (int x = 0; x < 301; ++x) {
            const uint8_t* got = s.at(120 + x, 75 + y);
            const uint8_t* want = pic.at(x, y);
            ASSERT_EQ(got[0], want[0]) << x << "," << y;
            ASSERT_EQ(got[1], want[1]) << x << "," << y;
            ASSERT_EQ(got[2], want[2]) << x << "," << y;
            ASSERT_EQ(got[3], 255);
        }
}

TEST_F(ScreenTest, JpegFrameIsTheScaledScreenAndMatchesEncodingTheScaledPicture) {
    PictureWindow win(testsupport::patternPicture(1920, 1080), 0, 0);
    ASSERT_TRUE(win.ok());
    struct Case {
        int64_t maxWidth, w, h;
    };
    // Widths the server samples exactly and one it cannot (1920 / 999
    // leaves gaps of 1/333 pixel), which the capture samples itself.
    for (auto c : {Case{800, 800, 450}, Case{640, 640, 360}, Case{1280, 1280, 720}, Case{999, 999, 562},
                   Case{1920, 1920, 1080}, Case{4000, 1920, 1080}, Case{0, 1920, 1080}, Case{-5, 1920, 1080}}) {
        SCOPED_TRACE(c.maxWidth);
        auto frame = captureScreenJpeg(c.maxWidth, 70);
        ASSERT_TRUE(frame.ok()) << frame.err->text;
        EXPECT_EQ(sofSize(*frame.value), std::make_pair(c.w, c.h));
        // The fused sampling path gives the very bytes of the plain one.
        auto full = testsupport::screenPicture();
        ASSERT_TRUE(full.ok());
        const pc_client::Picture scaled =
            c.maxWidth > 0 && c.maxWidth < 1920 ? pc_client::scale(*full.value, c.maxWidth) : *full.value;
        auto plain = testsupport::encodePicture(scaled, 70);
        ASSERT_TRUE(plain.ok());
        EXPECT_TRUE(*plain.value == *frame.value);
    }
}

TEST_F(ScreenTest, ADisplayThatIsNotThereIsAFailureOnEveryPlatform) {
    auto screen = pc_client::openScreen();
    auto first = screen->displayBounds(0);
    ASSERT_TRUE(first.ok()) << first.err->text;
    EXPECT_EQ(first.value, (pc_client::Rect{0, 0, 1920, 1080}));
    for (int index : {5, -1}) {
        auto missing = screen->displayBounds(index);
        ASSERT_FALSE(missing.ok()) << index;
        EXPECT_EQ(missing.err->text, "no display " + std::to_string(index));
    }
}

TEST_F(ScreenTest, AStillScreenGivesTheSameFrameAgainAndAChangeANewOne) {
    PictureWindow win(testsupport::patternPicture(1920, 1080), 0, 0);
    ASSERT_TRUE(win.ok());
    auto first = captureScreenJpeg(800, 70);
    ASSERT_TRUE(first.ok());
    auto again = captureScreenJpeg(800, 70);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value, first.value) << "nothing changed: the same bytes, not a new encode";
    // Another width or quality is another picture.
    auto other = captureScreenJpeg(640, 70);
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other.value, first.value);

    PictureWindow patch(testsupport::patternPicture(40, 30), 500, 300);
    ASSERT_TRUE(patch.ok());
    auto changed = captureScreenJpeg(640, 70);
    ASSERT_TRUE(changed.ok());
    EXPECT_NE(changed.value, other.value);
    auto full = testsupport::screenPicture();
    ASSERT_TRUE(full.ok());
    auto fresh = testsupport::encodePicture(pc_client::scale(*full.value, 640), 70);
    ASSERT_TRUE(fresh.ok());
    EXPECT_TRUE(*fresh.value == *changed.value) << "the frame is that of the screen as it is now";
    auto still = captureScreenJpeg(640, 70);
    EXPECT_EQ(still.value, changed.value);
}

#ifndef _WIN32
// The X server's own ways: monitors set through RandR, a server that goes.
class XScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb_ = testsupport::startXvfbAsDisplay(1920, 1080);
        ASSERT_TRUE(xvfb_) << "Xvfb could not be started";
    }
    std::unique_ptr<testsupport::Xvfb> xvfb_;
};

TEST_F(XScreenTest, DisplayZeroIsTheFirstMonitorRandrReportsAndItsChangesAreFollowed) {
    auto before = captureScreenJpeg(0, 70);
    ASSERT_TRUE(before.ok());
    EXPECT_EQ(sofSize(*before.value), std::make_pair(int64_t{1920}, int64_t{1080}));
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    // A primary monitor in the middle of the screen comes first in the list.
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
    m->name = XInternAtom(d, "TEST-MON", False);
    m->primary = True;
    m->x = 300;
    m->y = 200;
    m->width = 1000;
    m->height = 600;
    XRRSetMonitor(d, DefaultRootWindow(d), m);
    XFree(m);
    XSync(d, False);

    const pc_client::Picture pic = testsupport::patternPicture(64, 64);
    PictureWindow win(pic, 300, 200);  // at the monitor's top-left corner
    auto shot = testsupport::screenPicture();
    ASSERT_TRUE(shot.ok()) << shot.err->text;
    EXPECT_EQ(shot.value->bounds, (pc_client::Rect{0, 0, 1000, 600}));
    EXPECT_EQ(shot.value->at(5, 7)[0], pic.at(5, 7)[0]);
    EXPECT_EQ(shot.value->at(5, 7)[1], pic.at(5, 7)[1]);
    // Setting a monitor sends no report: the capture sees the new layout
    // with its next whole grab, at most a second later; so does it when the
    // monitor goes again.
    std::pair<int64_t, int64_t> size;
    EXPECT_TRUE(testsupport::waitUntil([&] {
        auto frame = captureScreenJpeg(800, 70);
        size = frame.ok() ? sofSize(*frame.value) : std::make_pair(int64_t{0}, int64_t{0});
        return size == std::make_pair(int64_t{800}, int64_t{480});
    })) << size.first << "x" << size.second;

    XRRDeleteMonitor(d, DefaultRootWindow(d), XInternAtom(d, "TEST-MON", False));
    XSync(d, False);
    EXPECT_TRUE(testsupport::waitUntil([&] {
        auto after = captureScreenJpeg(0, 70);
        size = after.ok() ? sofSize(*after.value) : std::make_pair(int64_t{0}, int64_t{0});
        return size == std::make_pair(int64_t{1920}, int64_t{1080});
    })) << size.first << "x" << size.second;
    XCloseDisplay(d);
}

// A laptop beside a projector: two monitors side by side; the second one is
// listed and sent exactly as it shows.
TEST_F(XScreenTest, EveryRandrMonitorIsListedAndTheChosenOneIsCapturedPixelForPixel) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    auto setMonitor = [&](const char* name, int x, bool primary) {
        XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
        m->name = XInternAtom(d, name, False);
        m->primary = primary;
        m->x = x;
        m->y = 0;
        m->width = 960;
        m->height = 1080;
        XRRSetMonitor(d, DefaultRootWindow(d), m);
        XFree(m);
    };
    setMonitor("LAPTOP", 0, true);
    setMonitor("PROJECTOR", 960, false);
    XSync(d, False);

    auto all = pc_client::listDisplays();
    ASSERT_TRUE(all.ok()) << all.err->text;
    ASSERT_GE(all.value.size(), 2u);
    EXPECT_EQ(all.value[0], (pc_client::Monitor{"LAPTOP", pc_client::Rect{0, 0, 960, 1080}})) << "the primary first";
    int projector = -1;
    for (size_t i = 0; i < all.value.size(); ++i)
        if (all.value[i].name == "PROJECTOR") projector = static_cast<int>(i);
    ASSERT_GE(projector, 0);
    EXPECT_EQ(all.value[static_cast<size_t>(projector)].bounds, (pc_client::Rect{960, 0, 1920, 1080}));

    const pc_client::Picture pic = testsupport::patternPicture(301, 157);
    PictureWindow win(pic, 960 + 120, 75);
    ASSERT_TRUE(win.ok());
    auto shot = testsupport::screenPicture(projector);
    ASSERT_TRUE(shot.ok()) << shot.err->text;
    ASSERT_EQ(shot.value->bounds, (pc_client::Rect{0, 0, 960, 1080}));
    for (int y = 0; y < 157; ++y)
        for (int x = 0; x < 301; ++x)
            for (int c = 0; c < 3; ++c) ASSERT_EQ(shot.value->at(120 + x, 75 + y)[c], pic.at(x, y)[c]) << x << "," << y;
    // The frame sent is that picture, encoded; and the first display's
    // frame is another one, though the two are of one size.
    auto frame = captureScreenJpeg(0, 70, projector);
    ASSERT_TRUE(frame.ok()) << frame.err->text;
    auto plain = testsupport::encodePicture(*shot.value, 70);
    ASSERT_TRUE(plain.ok());
    EXPECT_TRUE(*plain.value == *frame.value);
    auto first = captureScreenJpeg(0, 70, 0);
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(*first.value == *frame.value);
    // Sampled down, from where the display lies on the desktop.
    auto small = captureScreenJpeg(400, 70, projector);
    ASSERT_TRUE(small.ok()) << small.err->text;
    auto smallPlain = testsupport::encodePicture(pc_client::scale(*shot.value, 400), 70);
    ASSERT_TRUE(smallPlain.ok());
    EXPECT_TRUE(*smallPlain.value == *small.value);
    EXPECT_FALSE(captureScreenJpeg(0, 70, static_cast<int>(all.value.size())).ok()) << "no such display";
    XCloseDisplay(d);
}

// The presenter's pointer: drawn where it is, as the server's own cursor
// image says, and gone from where it was; moving it alone makes a frame.
TEST_F(XScreenTest, ThePointerIsDrawnAtItsPlaceAndLeavesNoTrail) {
    pc_client::Picture grey = pc_client::Picture::blank(1920, 1080);
    for (size_t i = 0; i < grey.pix.size(); i += 4) grey.pix[i] = grey.pix[i + 1] = grey.pix[i + 2] = 128, grey.pix[i + 3] = 255;
    PictureWindow win(grey, 0, 0);
    ASSERT_TRUE(win.ok());
    testsupport::XInput input;
    ASSERT_TRUE(input.ok());
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);

    // What the screen shows at (x, y) with the pointer's image over grey.
    auto expectPointerAt = [&](int px, int py, const pc_client::Picture& shot) {
        XFixesCursorImage* cur = XFixesGetCursorImage(d);
        ASSERT_TRUE(cur);
        ASSERT_EQ(cur->x, px);
        ASSERT_EQ(cur->y, py);
        int opaque = 0;
        for (int y = 0; y < cur->height; ++y)
            for (int x = 0; x < cur->width; ++x) {
                const uint32_t p = static_cast<uint32_t>(cur->pixels[y * cur->width + x]), a = p >> 24;
                const int sx = px - cur->xhot + x, sy = py - cur->yhot + y;
                if (sx < 0 || sy < 0 || sx >= 1920 || sy >= 1080) continue;
                const uint8_t want[3] = {static_cast<uint8_t>(((p >> 16) & 0xff) + (128 * (255 - a) + 127) / 255),
                                         static_cast<uint8_t>(((p >> 8) & 0xff) + (128 * (255 - a) + 127) / 255),
                                         static_cast<uint8_t>((p & 0xff) + (128 * (255 - a) + 127) / 255)};
                for (int c = 0; c < 3; ++c) ASSERT_EQ(shot.at(sx, sy)[c], want[c]) << sx << "," << sy;
                opaque += a == 255;
            }
        XFree(cur);
        EXPECT_GT(opaque, 10) << "a pointer worth the name was drawn";
    };
    // Moves the pointer and waits until the server has it there.
    auto moveTo = [&](int x, int y) {
        input.move(x, y);
        ASSERT_TRUE(testsupport::waitUntil([&] {
            XFixesCursorImage* cur = XFixesGetCursorImage(d);
            const bool there = cur && cur->x == x && cur->y == y;
            if (cur) XFree(cur);
            return there;
        }));
    };

    moveTo(400, 300);
    auto plain = testsupport::screenPicture(0, false);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.value->at(400, 300)[0], 128) << "left out unless asked";

    // One screen connection for the whole walk, as the capture keeps it.
    auto screen = pc_client::openScreen();
    auto grabPicture = [&]() -> pc_client::PicturePtr {
        auto px = screen->grab(pc_client::Rect{0, 0, 1920, 1080}, true);
        if (!px.ok()) return nullptr;
        auto pic = std::make_shared<pc_client::Picture>(pc_client::Picture::blank(1920, 1080));
        const int ri = px.value.order == pc_client::PixelOrder::BGRX ? 2 : 0;
        for (int64_t y = 0; y < 1080; ++y)
            for (int64_t x = 0; x < 1920; ++x) {
                const uint8_t* in = px.value.data + y * px.value.stride + x * 4;
                uint8_t* out = pic->at(x, y);
                out[0] = in[ri], out[1] = in[1], out[2] = in[2 - ri], out[3] = 255;
            }
        return pic;
    };
    ASSERT_TRUE(screen->grab(pc_client::Rect{0, 0, 1920, 1080}, true).ok());  // the first, whole grab
    auto first = grabPicture();
    ASSERT_TRUE(first);
    expectPointerAt(400, 300, *first);

    moveTo(900, 650);
    auto moved = grabPicture();
    ASSERT_TRUE(moved);
    expectPointerAt(900, 650, *moved);
    for (int y = 290; y < 340; ++y)
        for (int x = 390; x < 440; ++x) ASSERT_EQ(moved->at(x, y)[0], 128) << "no trail at " << x << "," << y;

    // Through the whole capture: a pointer that only moved makes a new
    // frame, one that stays does not; the frame shows it where it is.
    // (The process's capture connection may still point at an earlier
    // test's server: its first call then fails, and the next reconnects.)
    ASSERT_TRUE(testsupport::waitUntil([] { return captureScreenJpeg(0, 90, 0, true).ok(); }));
    auto a = captureScreenJpeg(0, 90, 0, true);
    auto same = captureScreenJpeg(0, 90, 0, true);
    ASSERT_TRUE(a.ok() && same.ok());
    EXPECT_EQ(a.value, same.value);
    moveTo(1200, 200);
    auto after = captureScreenJpeg(0, 90, 0, true);
    ASSERT_TRUE(after.ok());
    EXPECT_NE(after.value, a.value);
    auto seen = pc_client::decodeJpeg(*after.value);
    ASSERT_TRUE(seen.ok());
    auto oracle = grabPicture();
    ASSERT_TRUE(oracle);
    int near = 0, differs = 0;
    for (int y = 190; y < 230; ++y)
        for (int x = 1190; x < 1230; ++x) {
            const int want = oracle->at(x, y)[0], got = seen.value->at(x, y)[0];
            differs += want != 128;
            near += std::abs(want - got) <= 24;
        }
    EXPECT_GT(differs, 10);
    EXPECT_GT(near, 1600 * 9 / 10) << "the received picture shows the pointer where it is";
    XCloseDisplay(d);
}

TEST_F(XScreenTest, LostServerIsAFailureAndTheCaptureReconnectsByItself) {
    ASSERT_TRUE(captureScreenJpeg(800, 70).ok());
    xvfb_->stop();
    auto lost = captureScreenJpeg(800, 70);
    ASSERT_FALSE(lost.ok());
    EXPECT_FALSE(lost.value);
    EXPECT_NE(lost.err->text.find(xvfb_->display()), std::string::npos) << lost.err->text;
    auto again = captureScreenJpeg(800, 70);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.err->text.find("cannot open display"), std::string::npos) << again.err->text;

    xvfb_ = testsupport::startXvfbAsDisplay(1280, 1024);
    ASSERT_TRUE(xvfb_);
    auto back = captureScreenJpeg(800, 70);
    ASSERT_TRUE(back.ok()) << back.err->text;
    EXPECT_EQ(sofSize(*back.value), std::make_pair(int64_t{800}, int64_t{640}));
}
// The screen as a client of its own reads it, scaled and encoded: what a
// frame of that screen must be, byte for byte.
std::vector<uint8_t> freshFrame(Display* d, int64_t width, int64_t quality) {
    const Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    XGetWindowAttributes(d, root, &a);
    XImage* img = XGetImage(d, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                            ZPixmap);
    if (!img) return {};
    // Xvfb's 24-bit screens: 32 bits a pixel, blue first.
    EXPECT_TRUE(img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000);
    pc_client::Picture pic = pc_client::Picture::blank(a.width, a.height);
    for (int y = 0; y < a.height; ++y) {
        const auto* in = reinterpret_cast<const uint8_t*>(img->data) + ptrdiff_t(y) * img->bytes_per_line;
        uint8_t* o = pic.pix.data() + y * pic.stride;
        for (int x = 0; x < a.width; ++x, in += 4, o += 4) o[0] = in[2], o[1] = in[1], o[2] = in[0], o[3] = 255;
    }
    XDestroyImage(img);
    auto f = testsupport::encodePicture(pc_client::scale(pic, width), quality);
    return f.ok() ? *f.value : std::vector<uint8_t>{};
}

void fill(Display* d, int x, int y, int w, int h, unsigned long rgb) {
    const Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    XSetSubwindowMode(d, gc, IncludeInferiors);
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(d, gc);
    XSync(d, False);
}

// A grab asked smaller comes sampled down by the server where it samples
// exactly (Xvfb does at the usual sizes): only the sampled pixels are
// copied. Whichever size comes, its pixels are exactly the scaled
// picture's; a drawing makes only the small rows it touched count as
// changed, and a drawing only between sampled rows counts none.
TEST_F(XScreenTest, AGrabAskedSmallerShowsExactlyTheSampledPixels) {
    PictureWindow win(testsupport::patternPicture(1920, 1080), 0, 0);
    ASSERT_TRUE(win.ok());
    auto full = testsupport::screenPicture();
    ASSERT_TRUE(full.ok());
    auto screen = pc_client::openScreen();
    const pc_client::Rect all{0, 0, 1920, 1080};
    struct Case {
        pc_client::ScaleTo to;
        bool byServer;
    };
    for (auto c : {Case{{800, 450}, true}, Case{{1280, 720}, true}, Case{{999, 562}, false}, Case{{1, 1}, true}}) {
        SCOPED_TRACE(c.to.width);
        auto px = screen->grab(all, false, c.to);
        ASSERT_TRUE(px.ok()) << px.err->text;
        if (c.byServer) {
            ASSERT_EQ(px.value.width, c.to.width) << "sampled by the server";
        }
        const pc_client::Picture want = pc_client::scale(*full.value, c.to.width);
        ASSERT_EQ(want.bounds.height(), c.to.height);
        const auto got = testsupport::pictureOf(px.value);
        const pc_client::Picture sampled =
            got->bounds.width() == c.to.width ? *got : pc_client::scale(*got, c.to.width);
        EXPECT_TRUE(sampled.pix == want.pix);
    }

    // At 800 x 450 small row y reads screen row y * 1080 / 450: rows
    // 500-505 are read by small rows 209 (501) and 210 (504), row 505 by
    // none; column 50 reads x = 120.
    ASSERT_TRUE(screen->grab(all, false, {800, 450}).ok());
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    struct Drawing {
        int row, rows;
        std::vector<pc_client::RowRange> changed;  // what the grab that sees the last drawing reports
    };
    for (const auto& c : {Drawing{500, 6, {{209, 211}}}, Drawing{505, 1, {{0, 1}}}}) {
        SCOPED_TRACE(c.row);
        fill(d, 100, c.row, 50, c.rows, 0x123456 + unsigned(c.row));
        if (c.rows == 1) fill(d, 100, 0, 50, 1, 0x123456);  // a sampled row after it
        pc_client::ScreenPixels px;
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                auto g = screen->grab(all, false, {800, 450});
                if (!g.ok() || g.value.anyRow || g.value.changed.empty()) return false;
                px = std::move(g.value);
                return true;
            },
            std::chrono::seconds(10)));
        ASSERT_EQ(px.width, 800);
        ASSERT_EQ(px.changed.size(), c.changed.size());
        EXPECT_EQ(px.changed[0].begin, c.changed[0].begin);
        EXPECT_EQ(px.changed[0].end, c.changed[0].end);
        const uint8_t* p = px.data + c.changed[0].begin * px.stride + 50 * 4;
        EXPECT_EQ(unsigned(p[0] | p[1] << 8 | p[2] << 16), c.rows == 1 ? 0x123456u : 0x123456u + unsigned(c.row));
    }
    XCloseDisplay(d);
}

// 1920 -> 800 samples source columns and rows floor(2.4 k): 0, 2, 4, 7, 9,
// 12, ...; columns and rows 1, 3, 5, 6, 8 are never sampled.
TEST_F(XScreenTest, EveryDrawingOnSampledPixelsMakesItsFrameAndNothingElseDoes) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    fill(d, 0, 0, 1920, 1080, 0x203040);
    auto prev = captureScreenJpeg(800, 70);
    ASSERT_TRUE(prev.ok());
    ASSERT_TRUE(*prev.value == freshFrame(d, 800, 70));

    struct Change {
        int x, y, w, h;
        unsigned long rgb;
        bool visible;
    };
    const Change table[] = {
        {1, 1, 1, 1, 0xffffff, false},       // one pixel nobody samples
        {5, 600, 2, 1, 0xff0000, false},     // columns 5 and 6: both between samples
        {1000, 5, 40, 2, 0x00ff00, false},   // a band over rows 5 and 6 only
        {7, 7, 1, 1, 0xffffff, true},        // a single sampled pixel
        {1911, 1071, 9, 9, 0x0000ff, true},  // the last corner, smaller than a block
        {0, 500, 1920, 2, 0xffff00, true},   // a line across
    };
    for (const Change& c : table) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
        fill(d, c.x, c.y, c.w, c.h, c.rgb);
        auto f = captureScreenJpeg(800, 70);
        ASSERT_TRUE(f.ok());
        EXPECT_TRUE(*f.value == freshFrame(d, 800, 70));
        if (c.visible) {
            EXPECT_NE(f.value, prev.value);
        } else {
            EXPECT_EQ(f.value, prev.value) << "a change the scaled picture cannot show made a frame";
        }
        prev = f;
    }

    // Changes at random places, sizes and moments: each frame is that of
    // the screen, and it is a new frame exactly when the bytes differ.
    std::mt19937 rng(20261216);
    for (int i = 0; i < 40; ++i) {
        const int w = 1 + int(rng() % 24), h = 1 + int(rng() % 24);
        fill(d, int(rng() % (1920 - w)), int(rng() % (1080 - h)), w, h, rng() & 0xffffff);
        if (rng() % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
        auto f = captureScreenJpeg(800, 70);
        ASSERT_TRUE(f.ok());
        const auto fresh = freshFrame(d, 800, 70);
        ASSERT_TRUE(*f.value == fresh) << "change " << i;
        EXPECT_EQ(f.value == prev.value, fresh == *prev.value) << "change " << i;
        prev = f;
    }
    XCloseDisplay(d);
}

// After a grab that found nothing drawn, the screen gives a descriptor to
// wait on, and a drawing makes it readable; the grab after it reads the
// drawing. The wait itself ends on that descriptor, on `stop`, or at the
// earlier of the two times, whichever comes first.
TEST_F(XScreenTest, AfterAGrabTheNextDrawingEndsTheWait) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    fill(d, 0, 0, 1920, 1080, 0x102030);
    auto screen = pc_client::openScreen();
    auto bounds = screen->displayBounds(0);
    ASSERT_TRUE(bounds.ok());
    ASSERT_TRUE(screen->grab(bounds.value).ok());
    ASSERT_TRUE(screen->grab(bounds.value).ok());
    auto w = screen->drawingWait(std::chrono::steady_clock::time_point::max());
    ASSERT_TRUE(w) << "nothing drawn since the last grab: something to wait on";
    EXPECT_LE(w->due, std::chrono::steady_clock::now() + pc_client::Screen::kWholeGrabEvery);

    fill(d, 700, 300, 3, 3, 0xff8800);
    pollfd p{w->fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 30000), 1) << "the drawing's report makes the descriptor readable";
    bounds = screen->displayBounds(0);
    auto px = screen->grab(bounds.value);
    ASSERT_TRUE(px.ok());
    const uint8_t* at = px.value.data + 301 * px.value.stride + 701 * 4;
    EXPECT_EQ(at[2], 0xff);
    EXPECT_EQ(at[1], 0x88);
    XCloseDisplay(d);
}

TEST(WaitForDrawing, EndsOnTheDescriptorOnStopOrAtTheEarlierTime) {
    using namespace std::chrono_literals;
    const auto far = std::chrono::steady_clock::now() + 1h;
    struct Case {
        const char* what;
        bool ring, give;
        std::chrono::milliseconds until, due;  // from now; 0: far away
    };
    const Case cases[] = {
        {"the descriptor readable", true, false, 0ms, 0ms},
        {"the stop signal given", false, true, 0ms, 0ms},
        {"until passed", false, false, 50ms, 0ms},
        {"the whole grab due", false, false, 0ms, 50ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        sharing::StopSignal stop;
        const auto now = std::chrono::steady_clock::now();
        const pc_client::DrawingWait w{fds[0], c.due.count() ? now + c.due : far};
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            pc_client::waitForDrawing(w, c.until.count() ? now + c.until : far, stop);
            done = true;
        });
        if (c.ring) {
            ASSERT_EQ(write(fds[1], "x", 1), 1);
        }
        if (c.give) stop.give();
        const bool ended = testsupport::waitUntil([&] { return done.load(); }, 30s);
        EXPECT_TRUE(ended);
        if (!ended) stop.give();  // let the waiter go
        waiter.join();
        close(fds[0]);
        close(fds[1]);
    }
}

// A driver that draws without reporting it: here the pixels are written
// straight into the server's frame buffer file. The whole grab at least
// once a second still catches the change.
TEST(XScreenMissedDamage, ADrawingNobodyReportedShowsWithinTheWholeGrabInterval) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("pc-fb-" + std::to_string(getpid()));
    fs::create_directories(dir);
    auto xvfb = testsupport::startXvfbAsDisplay(1920, 1080, dir.string());
    ASSERT_TRUE(xvfb);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    fill(d, 0, 0, 1920, 1080, 0x102030);
    auto before = captureScreenJpeg(800, 70);
    ASSERT_TRUE(before.ok());

    const int fd = open((dir / "Xvfb_screen0").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    auto* fb = static_cast<uint8_t*>(mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(fb, MAP_FAILED);
    auto be32 = [&](int field) {
        const uint8_t* p = fb + 4 * field;
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    };
    // XWD header: header_size (0), bytes_per_line (12), ncolors (19); a
    // colour map entry is 12 bytes.
    uint8_t* pixels = fb + be32(0) + size_t(be32(19)) * 12;
    const uint32_t stride = be32(12);
    for (int y = 200; y < 260; ++y)
        for (int x = 300; x < 360; ++x) std::memset(pixels + size_t(y) * stride + size_t(x) * 4, 0xee, 3);
    msync(fb, size_t(st.st_size), MS_SYNC);

    const auto start = std::chrono::steady_clock::now();
    sharing::FrameBytes after;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        auto f = captureScreenJpeg(800, 70);
        ASSERT_TRUE(f.ok());
        if (f.value != before.value) {
            after = f.value;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(after) << "the change never showed";
    EXPECT_TRUE(*after == freshFrame(d, 800, 70));
    munmap(fb, size_t(st.st_size));
    close(fd);
    XCloseDisplay(d);
    xvfb->stop();
    fs::remove_all(dir);
}
#endif

}  // namespace
