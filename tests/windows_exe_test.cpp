// The Windows program as users start it, run under Wine on the test run's
// X server and driven from Linux: its window appears with its title, a
// click on 开始发送 makes it stream to a native client on 127.0.0.1:5001
// and to a browser's request on 5002, and closing the window ends the
// process. Run by the Windows test run,
// which passes the program's path in PC_CLIENT_EXE.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "capture/jpeg.h"
#include "capture/jpeg_walk.h"
#include "browser_peer.h"
#include "tcp_peer.h"
#include "x_input.h"

extern char** environ;

using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

constexpr char kTitle[] = "Qelvaro · 电脑端";
// A button's face: the style's button colour at 40 % over the window's grey.
constexpr uint32_t kButtonFace = 0xAACCF4;

// The middle of the first button from the top of the window (开始发送
// heads the send panel, above 开始接收), found by its colour so the test
// does not depend on font metrics.
bool firstButton(testsupport::XInput& input, unsigned long w, int& cx, int& cy) {
    int width = 0, height = 0;
    const auto px = input.windowPixels(w, width, height);
    for (int y = 0; y < height; ++y) {
        int run = 0;
        for (int x = 0; x < width; ++x) {
            run = px[static_cast<size_t>(y) * width + x] == kButtonFace ? run + 1 : 0;
            if (run == 120) {
                int bottom = y;
                while (bottom + 1 < height && px[static_cast<size_t>(bottom + 1) * width + x] == kButtonFace) ++bottom;
                cx = x - 60;
                cy = (y + bottom) / 2;
                return true;
            }
        }
    }
    return false;
}

struct Exe {
    pid_t pid = -1;
    explicit Exe(const char* path) {
        char wine[] = "wine";
        std::string p = path;
        char* argv[] = {wine, p.data(), nullptr};
        if (posix_spawnp(&pid, "wine", nullptr, nullptr, argv, environ) != 0) pid = -1;
    }
    // Exit status, or -1 while it still runs.
    int poll() {
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return exit;
    }
    ~Exe() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    int exit = -1;
};

TEST(WindowsProgram, StartsSendingOnAClickAndEndsWhenItsWindowCloses) {
    const char* exe = std::getenv("PC_CLIENT_EXE");
    ASSERT_TRUE(exe) << "PC_CLIENT_EXE names the program under test";
    testsupport::XInput input;
    ASSERT_TRUE(input.ok()) << "no X server";

    Exe program(exe);
    ASSERT_GT(program.pid, 0);
    unsigned long w = 0;
    ASSERT_TRUE(waitUntil([&] { return (w = input.findWindowNamed(kTitle)) != 0; }, 120s));
    int width = 0, height = 0;
    ASSERT_TRUE(input.windowSize(w, width, height));
    EXPECT_EQ(width, 1120);
    EXPECT_EQ(height, 720);

    int bx = 0, by = 0, ox = 0, oy = 0;
    ASSERT_TRUE(waitUntil([&] { return firstButton(input, w, bx, by); }, 60s)) << "the window never drew its buttons";
    ASSERT_TRUE(input.windowOrigin(w, ox, oy));

    // The sender listens on the default port; connect as soon as it does.
    // Under Wine on an X server that has run earlier Wine windows, a click
    // is sometimes not delivered (the window shows the button hovered and
    // still says 未发送); a listener appears within moments of a click that
    // arrived, so after 15 s without one the click is made again.
    std::unique_ptr<testsupport::TcpPeer> peer;
    auto listening = [&] {
        peer = std::make_unique<testsupport::TcpPeer>("127.0.0.1", 5001);
        return peer->ok();
    };
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
        input.click(ox + bx, oy + by);
        up = waitUntil(listening, 15s);
    }
    ASSERT_TRUE(up) << "nothing listens on 127.0.0.1:5001 after three clicks";
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto frame = peer->readFrame(60s);
        ASSERT_TRUE(frame) << "no whole frame arrived";
        const std::vector<uint8_t>& bytes = *frame;
        std::vector<testsupport::Segment> segs;
        size_t scanEnd = 0;
        ASSERT_TRUE(testsupport::walkJpeg(bytes, segs, scanEnd));
        ASSERT_EQ(segs.size(), 5u);
        for (size_t s = 0; s < segs.size(); ++s) {
            EXPECT_EQ(segs[s].marker, testsupport::kFrameSegments[s].marker);
            EXPECT_EQ(segs[s].length, testsupport::kFrameSegments[s].length);
        }
        // 中 is 800 pixels wide; the test run's screen is 1920x1080.
        EXPECT_EQ(segs[2].body, testsupport::sof0Body(800, 450));
        EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
        EXPECT_EQ(bytes[bytes.size() - 1], 0xD9);
        auto pic = pc_client::decodeJpeg(bytes);
        ASSERT_TRUE(pic.ok()) << pic.err->text;
        EXPECT_EQ(pic.value->bounds, (pc_client::Rect{0, 0, 800, 450}));
    }

    // Browsers watch on the next port: one part of the stream, a whole
    // picture of the same size.
    {
        testsupport::BrowserPeer browser(5002);
        ASSERT_TRUE(browser.ok()) << "nothing serves browsers on 127.0.0.1:5002";
        ASSERT_TRUE(browser.openStream(60s));
        const auto part = browser.part(nullptr, 60s);
        ASSERT_TRUE(part) << "no part arrived";
        auto pic = pc_client::decodeJpeg(std::vector<uint8_t>(part->begin(), part->end()));
        ASSERT_TRUE(pic.ok()) << pic.err->text;
        EXPECT_EQ(pic.value->bounds, (pc_client::Rect{0, 0, 800, 450}));
    }

    input.askToClose(w);
    EXPECT_TRUE(peer->waitClosed(60s)) << "closing the window stops the sender";
    ASSERT_TRUE(waitUntil([&] { return program.poll() >= 0; }, 60s)) << "the process outlived its window";
    EXPECT_EQ(program.exit, 0);
}

}  // namespace
