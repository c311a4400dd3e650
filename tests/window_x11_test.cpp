// The real window under Xvfb, driven as a person would: synthetic X input
// at the on-screen places where the widgets were last drawn. The program
// runs in this process on its own UI thread; the test reads widget state
// by posting closures to that thread.
#include <gtest/gtest.h>
#include <imgui.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "capture/jpeg.h"
#include "picture_oracle.h"
#include "program.h"
#include "stand_in_sender.h"
#include "tcp_peer.h"
#include "x_input.h"
#include "xvfb.h"

using namespace std::chrono_literals;
using namespace pc_client;
using testsupport::waitUntil;

extern char** environ;

namespace {

class RunningWindow : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb_ = testsupport::startXvfbAsDisplay(1600, 1000);
        ASSERT_TRUE(xvfb_);
        input_ = std::make_unique<testsupport::XInput>();
        ASSERT_TRUE(input_->ok());
        std::promise<ProgramParts> ready;
        auto readyFuture = ready.get_future();
        // Announcements stay on this machine, on a port of this test's own.
        ProgramOptions options;
        {
            auto probe = sharing::bindUdp(0);
            ASSERT_TRUE(probe.ok());
            options.announcePort = probe.value->port();
        }
        options.announceTo = [] { return std::vector<std::string>{"127.0.0.1"}; };
        ui_ = std::thread([this, &ready, options] {
            exit_ = runProgram([&](ProgramParts& p) { ready.set_value(p); }, options);
        });
        ASSERT_EQ(readyFuture.wait_for(30s), std::future_status::ready);
        parts_ = readyFuture.get();
        ASSERT_TRUE(waitUntil([&] { return input_->findWindowOfPid(getpid()) != 0; }));
        xwin_ = input_->findWindowOfPid(getpid());
        // Wait until the first frames have placed the widgets.
        ASSERT_TRUE(waitUntil([&] { return onUi([&] { return parts_.controls->sendBtn->lastBox().w > 0; }); }));
    }

    void TearDown() override {
        if (ui_.joinable()) {
            input_->askToClose(xwin_);
            ui_.join();
        }
    }

    // Runs `f` on the UI thread and returns its result.
    template <class F>
    auto onUi(F f) -> decltype(f()) {
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(f);
        auto result = task->get_future();
        parts_.uiThread->post([task] { (*task)(); });
        EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
        return result.get();
    }

    // Clicks the middle of a widget as last drawn.
    void clickOn(const std::shared_ptr<ui::Widget>& w, float dx = 0.5f) {
        int wx = 0, wy = 0;
        const ui::Box b = onUi([&] {
            parts_.window->screenPosition(wx, wy);
            return w->lastBox();
        });
        input_->click(wx + static_cast<int>(b.x + b.w * dx), wy + static_cast<int>(b.y + b.h / 2));
    }

    // Empties the entry, clicks into it, and types once it has the keyboard:
    // keys that reach the window before the click has been handled would be
    // lost. (Emptying it with Ctrl+A is not reliable: the toolkit reads key
    // states once a frame, and a slow frame can miss a press and release.)
    void typeInto(const std::shared_ptr<ui::Entry>& e, const std::string& text) {
        onUi([&] {
            e->setText("");
            return true;
        });
        clickOn(e);
        ASSERT_TRUE(waitUntil([&] { return onUi([&] { return e->editing(); }); }));
        input_->type(text);
        ASSERT_TRUE(waitUntil([&] { return onUi([&] { return e->text(); }) == text; }));
    }

    std::string text(const std::shared_ptr<ui::Label>& l) {
        return onUi([&] { return l->text(); });
    }

    std::unique_ptr<testsupport::Xvfb> xvfb_;
    std::unique_ptr<testsupport::XInput> input_;
    std::thread ui_;
    ProgramParts parts_;
    unsigned long xwin_ = 0;
    int exit_ = -1;
};

PicturePtr solid(int64_t w, int64_t h, uint8_t r, uint8_t g, uint8_t b) {
    auto p = std::make_shared<Picture>(Picture::blank(w, h));
    for (size_t i = 0; i < p->pix.size(); i += 4) p->pix[i] = r, p->pix[i + 1] = g, p->pix[i + 2] = b, p->pix[i + 3] = 255;
    return p;
}

int freePort() {
    testsupport::StandInSender gone;
    return gone.port();
}

TEST_F(RunningWindow, TitleSizeAndCloseEndTheProgramWithStatusZero) {
    EXPECT_EQ(input_->windowName(xwin_), "Qelvaro · 电脑端");
    int w = 0, h = 0;
    ASSERT_TRUE(input_->windowSize(xwin_, w, h));
    EXPECT_EQ(w, 1120);
    EXPECT_EQ(h, 720);
    input_->askToClose(xwin_);
    ui_.join();
    EXPECT_EQ(exit_, 0);
    EXPECT_FALSE(parts_.app->sendOn());
    EXPECT_EQ(parts_.app->Status().recvStatus, "已停止") << "closing stops both roles";
}

TEST_F(RunningWindow, StartSendingThenReceiveTheOwnScreen) {
    auto& c = *parts_.controls;
    const int port = freePort();
    typeInto(c.sendPort, std::to_string(port));
    clickOn(c.sendBtn);
    ASSERT_TRUE(waitUntil([&] { return onUi([&] { return c.sendBtn->label(); }) == "停止发送"; }))
        << onUi([&] { return c.sendPort->text() + " | " + c.sendStatus->text(); });
    // The status refresher takes over within its 500-ms period (how fast
    // is measured by the window benchmark, not asserted here).
    const std::string line = "正在发送端口 " + std::to_string(port) + " · 画质中 · 已连接 0 个接收端";
    ASSERT_TRUE(waitUntil([&] { return text(c.sendStatus) == line; }, 5s)) << text(c.sendStatus);

    typeInto(c.recvHost, "127.0.0.1");
    typeInto(c.recvPort, std::to_string(port));
    clickOn(c.recvBtn);
    ASSERT_TRUE(waitUntil([&] { return onUi([&] { return c.recvBtn->label(); }) == "停止接收"; }));
    // The image view fills with the screen (1600 x 1000 scaled to 800 x 500)
    // and the window follows its aspect: 1120 / 1.6 = 700.
    ASSERT_TRUE(waitUntil([&] { return onUi([&] { return c.viewer->picture()->bounds.width(); }) == 800; }, 20s));
    EXPECT_TRUE(waitUntil([&] { return onUi([&] { return c.viewer->pictureBox().w; }) > 100; }));
    int w = 0, h = 0;
    EXPECT_TRUE(waitUntil([&] { return input_->windowSize(xwin_, w, h) && h == 700; })) << w << "x" << h;
    EXPECT_TRUE(waitUntil([&] { return text(c.recvStatus).rfind("已连接，正在接收画面… · 渲染 ", 0) == 0; }));
    EXPECT_TRUE(waitUntil([&] { return text(c.sendStatus) == "正在发送端口 " + std::to_string(port) + " · 画质中 · 已连接 1 个接收端"; }));

    clickOn(c.recvBtn);
    EXPECT_TRUE(waitUntil([&] { return text(c.recvStatus) == "已停止"; }));
    clickOn(c.sendBtn);
    EXPECT_TRUE(waitUntil([&] { return text(c.sendStatus) == "未发送"; }));
    EXPECT_EQ(onUi([&] { return c.sendBtn->label(); }), "开始发送");
}

TEST_F(RunningWindow, SliderDragAndEnterInAnEntry) {
    auto& c = *parts_.controls;
    typeInto(c.recvHost, "10.0.0.9");
    input_->type("\n");  // Enter starts nothing
    EXPECT_EQ(onUi([&] { return c.recvBtn->label(); }), "开始接收");
    EXPECT_FALSE(onUi([&] { return parts_.app->recvOn(); }));

    int wx = 0, wy = 0;
    const ui::Box b = onUi([&] {
        parts_.window->screenPosition(wx, wy);
        return c.bufferSlider->lastBox();
    });
    const int y = wy + static_cast<int>(b.y + b.h / 2);
    // From the knob (at 6 of 1..20) to past the left end.
    input_->drag(wx + static_cast<int>(b.x + b.w * 5.0f / 19), y, wx + static_cast<int>(b.x) - 40, y);
    EXPECT_TRUE(waitUntil([&] { return text(c.bufferValue) == "缓冲帧：1"; })) << text(c.bufferValue);
    EXPECT_EQ(parts_.app->bufferSize(), 1);
}

TEST_F(RunningWindow, CharactersThatArriveAtRunTimeAreAddedToTheFont) {
    auto& c = *parts_.controls;
    // 龘 and 鑫 are in no text of the window; a status line may carry them.
    auto hasGlyph = [](char16_t cp) {
        ImFont* f = ImGui::GetIO().Fonts->Fonts.empty() ? nullptr : ImGui::GetIO().Fonts->Fonts[0];
        return f && f->FindGlyphNoFallback(static_cast<ImWchar>(cp)) != nullptr;
    };
    ASSERT_FALSE(onUi([&] { return hasGlyph(u'龘'); }));
    onUi([&] {
        c.recvStatus->setText("连接失败：龘鑫，3 秒后重连");
        return 0;
    });
    EXPECT_TRUE(waitUntil([&] { return onUi([&] { return hasGlyph(u'龘') && hasGlyph(u'鑫'); }); }));
}

TEST_F(RunningWindow, PortraitStreamFitsTheWindowHeight) {
    auto& c = *parts_.controls;
    testsupport::StandInSender peer;
    Picture portrait = Picture::blank(450, 800);
    for (size_t i = 0; i < portrait.pix.size(); i += 4) portrait.pix[i] = 200, portrait.pix[i + 3] = 255;
    const auto jpeg = *testsupport::encodePicture(portrait, 70).value;
    typeInto(c.recvHost, "127.0.0.1");
    typeInto(c.recvPort, std::to_string(peer.port()));
    clickOn(c.recvBtn);
    ASSERT_TRUE(peer.accept());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer.sendFrame(jpeg));
    // 1120 / (450 / 800) = 1991, held to 1500.
    int w = 0, h = 0;
    EXPECT_TRUE(waitUntil([&] { return input_->windowSize(xwin_, w, h) && h == 1500; })) << w << "x" << h;
    EXPECT_EQ(w, 1120);
    peer.hangUp();
}

// A picture wider than the GPU's texture limit is shown scaled down, not
// left as the previous picture stretched.
TEST_F(RunningWindow, APictureBeyondTheTextureLimitIsShownScaled) {
    auto& viewer = parts_.controls->viewer;
    // The colour at the middle of the drawn picture, once it is drawn.
    auto shownColour = [&]() -> uint32_t {
        const ui::Box b = onUi([&] { return viewer->pictureBox(); });
        if (b.w <= 0 || b.h <= 0) return 0xffffffff;
        int w = 0, h = 0;
        const auto px = input_->windowPixels(xwin_, w, h);
        const int x = int(b.x + b.w / 2), y = int(b.y + b.h / 2);
        if (px.empty() || x >= w || y >= h) return 0xffffffff;
        return px[size_t(y) * size_t(w) + size_t(x)];
    };
    onUi([&] {
        viewer->setPicture(solid(640, 360, 220, 0, 0));
        return true;
    });
    ASSERT_TRUE(waitUntil([&] { return shownColour() == 0xdc0000; }));
    const int64_t limit = onUi([&] { return viewer->maxTextureSide(); });
    ASSERT_GT(limit, 0);
    onUi([&] {
        viewer->setPicture(solid(limit + 1000, 300, 0, 0, 220));
        return true;
    });
    EXPECT_TRUE(waitUntil([&] { return shownColour() == 0x0000dc; })) << std::hex << shownColour();
}

// Double-click or F11: the picture alone on the whole screen, its aspect
// kept with black bars; Esc, F11 or another double-click: back as it was.
TEST_F(RunningWindow, FullScreenShowsThePictureAloneAndEscPutsTheWindowBack) {
    auto viewer = parts_.controls->viewer;
    // The screen's own shape (1600x1000): the picture fills it.
    onUi([&] {
        viewer->setPicture(solid(320, 200, 0, 200, 0));
        return true;
    });
    int x0 = 0, y0 = 0, w0 = 0, h0 = 0;
    ASSERT_TRUE(input_->windowOrigin(xwin_, x0, y0));
    ASSERT_TRUE(input_->windowSize(xwin_, w0, h0));
    auto isFull = [&] { return onUi([&] { return parts_.window->fullScreen(); }); };
    auto pixelsAre = [&](std::vector<std::pair<int, int>> at, uint32_t colour) {
        int w = 0, h = 0;
        const auto px = input_->windowPixels(xwin_, w, h);
        if (w != 1600 || h != 1000) return false;
        for (auto [x, y] : at)
            if (px[static_cast<size_t>(y) * w + x] != colour) return false;
        return true;
    };
    auto windowIs = [&](int x, int y, int w, int h) {
        int ox = -1, oy = -1, ow = 0, oh = 0;
        return input_->windowOrigin(xwin_, ox, oy) && input_->windowSize(xwin_, ow, oh) && ox == x && oy == y &&
               ow == w && oh == h;
    };

    // A double-click a person makes may be lost on a loaded machine; one
    // that is seen switches once.
    for (int attempt = 0; attempt < 5 && !isFull(); ++attempt) {
        int wx = 0, wy = 0;
        const ui::Box b = onUi([&] {
            parts_.window->screenPosition(wx, wy);
            return viewer->lastBox();
        });
        input_->doubleClick(wx + static_cast<int>(b.x + b.w / 2), wy + static_cast<int>(b.y + b.h / 2));
        waitUntil(isFull, 5s);
    }
    ASSERT_TRUE(isFull());
    EXPECT_TRUE(waitUntil([&] { return windowIs(0, 0, 1600, 1000); }));
    EXPECT_TRUE(waitUntil([&] { return pixelsAre({{2, 2}, {1597, 997}, {800, 500}, {2, 997}}, 0x00c800); }))
        << "the picture covers the screen edge to edge";
    // Another shape: black bars beside it, nothing of the controls.
    onUi([&] {
        viewer->setPicture(solid(100, 100, 200, 0, 0));
        return true;
    });
    EXPECT_TRUE(waitUntil([&] { return pixelsAre({{800, 500}, {350, 500}, {1249, 500}}, 0xc80000); }));
    EXPECT_TRUE(pixelsAre({{2, 2}, {200, 500}, {1500, 900}}, 0x000000));

    input_->press("Escape");
    EXPECT_TRUE(waitUntil([&] { return !isFull(); }));
    EXPECT_TRUE(waitUntil([&] { return windowIs(x0, y0, w0, h0); })) << "size and place as before";
    EXPECT_TRUE(waitUntil([&] { return onUi([&] { return parts_.controls->sendBtn->lastBox().w > 0; }); }));

    input_->press("F11");
    EXPECT_TRUE(waitUntil(isFull));
    input_->press("F11");
    EXPECT_TRUE(waitUntil([&] { return !isFull(); }));
    EXPECT_TRUE(waitUntil([&] { return windowIs(x0, y0, w0, h0); }));
}

// The program as users start it: its own process, closed from outside.
TEST(ProgramProcess, OpensItsWindowQuicklyAndExitsWithZeroWhenClosed) {
    auto xvfb = testsupport::startXvfbAsDisplay(1280, 1024);
    ASSERT_TRUE(xvfb);
    testsupport::XInput input;
    ASSERT_TRUE(input.ok());
    char path[] = PC_CLIENT_BINARY;
    char* argv[] = {path, nullptr};
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, path, nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(waitUntil([&] { return input.findWindowOfPid(pid) != 0; }, 30s));
    const auto shown = std::chrono::steady_clock::now() - t0;
    RecordProperty("window_shown_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(shown).count()));
    const unsigned long w = input.findWindowOfPid(pid);
    EXPECT_EQ(input.windowName(w), "Qelvaro · 电脑端");
    input.askToClose(w);
    int status = -1;
    ASSERT_TRUE(waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
