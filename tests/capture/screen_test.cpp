#include <gtest/gtest.h>

#include "capture/capture.h"
#include "capture/jpeg.h"
#include "desktop_fixture.h"
#include "jpeg_walk.h"
#include "picture_window.h"

#ifndef _WIN32
#include "xvfb.h"
// Last: Xlib's macros and its own `Picture` type.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#endif

using pc_client::captureScreen;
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
    auto shot = captureScreen();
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
    for (auto c : {Case{800, 800, 450}, Case{640, 640, 360}, Case{1920, 1920, 1080}, Case{4000, 1920, 1080},
                   Case{0, 1920, 1080}, Case{-5, 1920, 1080}}) {
        SCOPED_TRACE(c.maxWidth);
        auto frame = captureScreenJpeg(c.maxWidth, 70);
        ASSERT_TRUE(frame.ok()) << frame.err->text;
        EXPECT_EQ(sofSize(*frame.value), std::make_pair(c.w, c.h));
        // The fused sampling path gives the very bytes of the plain one.
        auto full = captureScreen();
        ASSERT_TRUE(full.ok());
        const pc_client::Picture scaled =
            c.maxWidth > 0 && c.maxWidth < 1920 ? pc_client::scale(*full.value, c.maxWidth) : *full.value;
        auto plain = pc_client::encodeJpeg(scaled, 70);
        ASSERT_TRUE(plain.ok());
        EXPECT_TRUE(*plain.value == *frame.value);
    }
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
    auto shot = captureScreen();
    ASSERT_TRUE(shot.ok()) << shot.err->text;
    EXPECT_EQ(shot.value->bounds, (pc_client::Rect{0, 0, 1000, 600}));
    EXPECT_EQ(shot.value->at(5, 7)[0], pic.at(5, 7)[0]);
    EXPECT_EQ(shot.value->at(5, 7)[1], pic.at(5, 7)[1]);
    auto frame = captureScreenJpeg(800, 70);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(sofSize(*frame.value), std::make_pair(int64_t{800}, int64_t{480}));

    XRRDeleteMonitor(d, DefaultRootWindow(d), XInternAtom(d, "TEST-MON", False));
    XSync(d, False);
    auto after = captureScreenJpeg(0, 70);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(sofSize(*after.value), std::make_pair(int64_t{1920}, int64_t{1080}));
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
#endif

}  // namespace
