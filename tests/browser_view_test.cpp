// A real browser watching the sender: headless Chromium opens the viewer
// page of a sending App on a test desktop and takes screenshots; they must
// show the screen, and a change of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "capture/capture.h"
#include "desktop_fixture.h"
#include "picture_window.h"
#include "png_file.h"
#include "stand_in_sender.h"
#include "tcp_peer.h"

extern char** environ;

using pc_client::Picture;
using namespace std::chrono_literals;

namespace {

// A smooth picture (JPEG keeps it well) whose colours depend on `flip`.
Picture gradient(int w, int h, bool flip) {
    Picture p = Picture::blank(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = p.at(x, y);
            const auto a = uint8_t(x * 255 / (w - 1)), b = uint8_t(y * 255 / (h - 1));
            px[0] = flip ? 255 - a : a;
            px[1] = flip ? b : 255 - b;
            px[2] = flip ? 40 : 200;
            px[3] = 255;
        }
    return p;
}

// Mean absolute difference per channel of `a` and `b` over a's size.
double meanDiff(const Picture& a, const Picture& b) {
    double sum = 0;
    const int64_t w = a.bounds.width(), h = a.bounds.height();
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) sum += std::abs(int(a.at(x, y)[c]) - int(b.at(x, y)[c]));
    return sum / double(w * h * 3);
}

// Runs headless Chromium on `url` and loads its screenshot of an 800x450
// window; nothing if the browser failed or hung.
std::optional<Picture> screenshot(const std::string& url, const std::string& png) {
    std::filesystem::remove(png);
    const std::string profile = png + ".profile";
    std::vector<std::string> args = {"chromium",
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--hide-scrollbars",
                                     "--user-data-dir=" + profile,
                                     "--window-size=800,450",
                                     // The stream never ends: stop loading after a while, then shoot.
                                     "--timeout=5000",
                                     "--screenshot=" + png,
                                     url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "chromium", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(50ms);
    }
    std::filesystem::remove_all(profile);
    return testsupport::loadPng(png);
}

// A screenshot close to `want`, trying again (a loaded machine may start
// the browser so slowly that the load is stopped before the picture came);
// the closest one taken.
std::optional<Picture> screenshotOf(const std::string& url, const std::string& png, const Picture& want) {
    std::optional<Picture> best;
    double bestDiff = 1e9;
    for (int attempt = 0; attempt < 4 && bestDiff >= 6.0; ++attempt) {
        auto shot = screenshot(url, png);
        if (!shot || shot->bounds != want.bounds) continue;
        const double d = meanDiff(*shot, want);
        if (d < bestDiff) {
            bestDiff = d;
            best = std::move(shot);
        }
    }
    return best;
}

using BrowserViewTest = testsupport::FullHdDesktopTest;

TEST_F(BrowserViewTest, ChromiumShowsTheScreenAndItsChange) {
    const Picture first = gradient(1920, 1080, false), second = gradient(1920, 1080, true);
    auto shown = std::make_unique<testsupport::PictureWindow>(first, 0, 0);
    ASSERT_TRUE(shown->ok());
    auto app = pc_client::NewApp();
    int64_t browserPort = 0;
    for (int attempt = 0; attempt < 10 && browserPort == 0; ++attempt) {
        int port = 0;
        {
            testsupport::StandInSender gone;  // a port free a moment ago
            port = gone.port();
        }
        if (app->StartSend(port, "中", false).rfind("正在发送端口 ", 0) != 0) continue;
        browserPort = app->Status().browserPort;
        if (browserPort == 0) app->StopSend();
    }
    ASSERT_NE(browserPort, 0);
    // A receiver connected throughout: the sender captures all along, so the
    // frame a browser gets first is the screen as it is (without one it
    // would be the last frame made while somebody watched).
    std::atomic<bool> done{false};
    std::thread watcher([&, port = app->sender()->ListenPort()] {
        testsupport::TcpPeer peer("127.0.0.1", port);
        while (!done) peer.readFrame(200ms);
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(browserPort) + "/";
    const std::string png =
        (std::filesystem::temp_directory_path() / ("browser-view-" + std::to_string(getpid()) + ".png")).string();
    const Picture wantFirst = pc_client::scale(first, 800), wantSecond = pc_client::scale(second, 800);

    const auto one = screenshotOf(url, png, wantFirst);
    ASSERT_TRUE(one) << "no screenshot of 800x450 from chromium";
    EXPECT_LT(meanDiff(*one, wantFirst), 6.0) << "the page shows the screen";

    shown.reset();
    auto changed = std::make_unique<testsupport::PictureWindow>(second, 0, 0);
    ASSERT_TRUE(changed->ok());
    const auto two = screenshotOf(url, png, wantSecond);
    ASSERT_TRUE(two);
    EXPECT_LT(meanDiff(*two, wantSecond), 6.0) << "and its change";
    EXPECT_GT(meanDiff(*two, wantFirst), 40.0);
    std::filesystem::remove(png);
    done = true;
    watcher.join();
    app->StopSend();
    app->sender()->WaitForTasks(std::chrono::steady_clock::now() + 30s);
}

}  // namespace
