// The window's logic without a display: initial values, handlers, the port
// rule, the render loop, window fitting and the status texts.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <limits>

#include "main_window.h"
#include "quality.h"
#include "render_loop.h"
#include "sharing/ticker.h"
#include "stand_in_sender.h"
#include "status_refresher.h"
#include "system_texts.h"
#include "tcp_peer.h"
#include "ui/fonts.h"

using testsupport::SysErr;
using testsupport::systemText;
using namespace std::chrono_literals;
using namespace pc_client;
using testsupport::waitUntil;

namespace {

// Returns a port that was free a moment ago. The sender listens on a port the system picks and
// closes it as it goes out of scope, so nothing listens there afterwards.
int closedPort() {
    testsupport::StandInSender gone;
    return gone.port();
}

// Each test gets a fresh App and window. TearDown stops both roles, drops every reference the test
// holds, and then waits up to 30 s until the App is destroyed and the sender and receiver are held
// only by these copies.
struct WindowFixture : ::testing::Test {
    std::shared_ptr<App> app = NewApp();
    std::unique_ptr<MainWindow> w = buildMainWindow(app);
    void TearDown() override {
        onWindowClose(*app);
        std::weak_ptr<App> weak = app;
        // Copies are kept so that their use counts can still be watched after the App itself is
        // gone.
        auto s = app->sender();
        auto r = app->receiver();
        w.reset();
        app.reset();
        EXPECT_TRUE(waitUntil([&] { return weak.expired() && s.use_count() == 1 && r.use_count() == 1; }, 30s));
    }
};

TEST_F(WindowFixture, InitialValues) {
    EXPECT_EQ(w->sendPort->text(), "5001");
    EXPECT_EQ(w->quality->selected(), "中");
    EXPECT_EQ(w->quality->options(), (std::vector<std::string>{"低", "中", "高", "超清", "手动"}));
    // Every quality option must also be a key of the qualities table, so a label without settings
    // fails here.
    for (const auto& o : w->quality->options()) EXPECT_TRUE(qualities.count(o)) << o;
    EXPECT_FALSE(w->keepFps->checked());
    EXPECT_EQ(w->keepFps->label(), "保持 30 帧（网络不足时自动降清晰度）");
    EXPECT_TRUE(w->lessWhenStill->checked());
    EXPECT_EQ(w->lessWhenStill->label(), "画面静止时少发帧（省流量）");
    EXPECT_EQ(w->sendBtn->label(), "开始发送");
    EXPECT_EQ(w->sendStatus->text(), "未发送");
    EXPECT_EQ(w->recvHost->text(), "");
    EXPECT_EQ(w->recvHost->placeholder(), "发送方 IP，如 192.168.1.100");
    EXPECT_EQ(w->recvPort->text(), "5001");
    EXPECT_EQ(w->bufferSlider->value(), 6);
    EXPECT_EQ(w->bufferSlider->min(), 1);
    EXPECT_EQ(w->bufferSlider->max(), 20);
    EXPECT_EQ(w->bufferValue->text(), "缓冲帧：6");
    EXPECT_EQ(w->recvBtn->label(), "开始接收");
    EXPECT_EQ(w->recvStatus->text(), "未接收");
    EXPECT_TRUE(w->autoFit->checked());
    EXPECT_EQ(w->autoFit->label(), "画面随发送端方向自动适配（横屏就横屏显示）");
    EXPECT_EQ(w->info->text(), "");
    const auto& pic = w->viewer->picture();
    ASSERT_TRUE(pic);
    // The viewer starts with a 4x4 picture whose bytes are all zero.
    EXPECT_EQ(pic->bounds, (Rect{0, 0, 4, 4}));
    for (uint8_t b : pic->pix) EXPECT_EQ(b, 0);
    EXPECT_EQ(std::string(kWindowTitle), "Qelvaro · 电脑端");
    EXPECT_FALSE(app->sendOn());
    EXPECT_FALSE(app->recvOn());
}

// Only plain decimal digits with an optional plus sign that give a value from 1 to 65535 form a
// port, and leading zeros are allowed, so 0080 is 80. Everything else falls back to 5001,
// including surrounding spaces, a minus sign, -0, an overflowing digit run and full-width digits.
TEST(PortRule, TextsToPorts) {
    struct Case {
        const char* text;
        int64_t port;
    };
    const Case cases[] = {{"abc", 5001},  {"0", 5001},      {"65536", 5001}, {"-1", 5001},   {"", 5001},
                          {" 8080", 5001}, {"8080 ", 5001}, {"+8080", 8080}, {"0080", 80},   {"65535", 65535},
                          {"1", 1},        {"+", 5001},     {"-", 5001},     {"12a", 5001},
                          {"123456789012345678901234567890", 5001}, {"-0", 5001}, {"８０８０", 5001}};
    for (const auto& c : cases) EXPECT_EQ(portFromText(c.text), c.port) << "'" << c.text << "'";
}

TEST_F(WindowFixture, SendButtonStartsAndStopsAndShowsFailures) {
    // Nothing listens on this port, so starting to send there succeeds.
    const int port = closedPort();
    w->sendPort->setText(std::to_string(port));
    w->sendBtn->tap();
    EXPECT_EQ(w->sendStatus->text(), "正在发送端口 " + std::to_string(port) + " · 画质中");
    EXPECT_EQ(w->sendBtn->label(), "停止发送");
    EXPECT_TRUE(app->sendOn());
    // Changing the preset while sending changes nothing until the next start.
    w->quality->setSelected("高");
    w->keepFps->setChecked(true);
    w->lessWhenStill->setChecked(false);
    // 800 is the base width taken when sending started with the middle preset.
    EXPECT_EQ(app->adaptation().baseW, 800);
    EXPECT_FALSE(app->adaptation().keepFps);
    EXPECT_TRUE(app->lessWhenStill());
    w->sendBtn->tap();
    EXPECT_EQ(w->sendStatus->text(), "未发送");
    EXPECT_EQ(w->sendBtn->label(), "开始发送");
    EXPECT_FALSE(app->sendOn());

    // holder keeps a listener on its port, so this start fails with the system's address-in-use
    // text. It has still read the new settings, and the expected base width of the high preset is
    // 960.
    testsupport::StandInSender holder;
    w->sendPort->setText(std::to_string(holder.port()));
    w->sendBtn->tap();
    EXPECT_EQ(w->sendStatus->text(), "启动失败：" + systemText(SysErr::AddrInUse));
    EXPECT_EQ(w->sendBtn->label(), "开始发送");
    EXPECT_EQ(app->adaptation().baseW, 960) << "the preset was taken at this press";
    EXPECT_TRUE(app->adaptation().keepFps);
    EXPECT_FALSE(app->lessWhenStill());
    // A failed start leaves the button ready to start, so another tap tries again and fails the
    // same way.
    w->sendBtn->tap();  // tries again
    EXPECT_EQ(w->sendStatus->text(), "启动失败：" + systemText(SysErr::AddrInUse));
}

TEST_F(WindowFixture, ReceiveButtonNeedsAHostThenStartsAndStops) {
    // An empty host is refused before anything starts.
    w->recvBtn->tap();
    EXPECT_EQ(w->recvStatus->text(), "请输入发送方 IP");
    EXPECT_EQ(w->recvBtn->label(), "开始接收");
    EXPECT_FALSE(app->recvOn());

    const int port = closedPort();
    w->recvHost->setText(" ");  // one space is a host
    w->recvPort->setText(std::to_string(port));
    w->bufferSlider->setValue(9);
    w->recvBtn->tap();
    // The status shows the host exactly as typed, so the single space shows up right before the
    // colon.
    EXPECT_EQ(w->recvStatus->text(), "正在连接  :" + std::to_string(port) + " …");
    EXPECT_EQ(w->recvBtn->label(), "停止接收");
    // The slider's value is taken when receiving starts, giving a bound of 9.
    EXPECT_EQ(app->bufferSize(), 9);
    w->recvBtn->tap();
    // A stop while still connecting shows the same text as any stop.
    EXPECT_EQ(w->recvStatus->text(), "已停止");
    EXPECT_EQ(w->recvBtn->label(), "开始接收");
    EXPECT_FALSE(app->recvOn());
}

TEST(DisplayChoices, NumberNameAndSizeOrJustTheNumber) {
    using pc_client::Monitor;
    using pc_client::Rect;
    // The rect holds left, top, right and bottom, so the second monitor's width is 3200 − 1920 =
    // 1280. A named monitor is listed with number, name and size, and an unnamed one with number
    // and size only. When listing fails, the only choice is 1.
    const sharing::Result<std::vector<Monitor>> two{
        std::vector<Monitor>{{"DP-1", Rect{0, 0, 1920, 1080}}, {"", Rect{1920, 0, 3200, 1024}}}};
    EXPECT_EQ(displayChoices(two), (std::vector<std::string>{"1：DP-1（1920×1080）", "2（1280×1024）"}));
    EXPECT_EQ(displayChoices(sharing::Error("cannot open display")), std::vector<std::string>{"1"});
}

// New options keep the selected index, not the text. Index 1 stays index 1 with its new size, and
// when the list shrinks below it the selection falls back to index 0.
TEST(Select, NewOptionsKeepTheSelectionByPosition) {
    ui::Select s({"1：A（800×600）", "2：B（800×600）"});
    s.setSelected("2：B（800×600）");
    EXPECT_EQ(s.selectedIndex(), 1);
    s.setOptions({"1：A（800×600）", "2：B（1024×768）"});  // its mode changed
    EXPECT_EQ(s.selected(), "2：B（1024×768）");
    s.setOptions({"1：A（800×600）"});  // unplugged
    EXPECT_EQ(s.selected(), "1：A（800×600）");
    EXPECT_EQ(s.selectedIndex(), 0);
}

TEST_F(WindowFixture, TheDisplayAndThePointerChosenAreReadWhenSendingStarts) {
    EXPECT_EQ(w->showPointer->label(), "显示鼠标指针");
    EXPECT_FALSE(w->showPointer->checked()) << "the stream stays as it was unless asked";
    w->display->setOptions({"1：A（800×600）", "2：B（800×600）"});
    w->display->setSelected("2：B（800×600）");
    w->showPointer->setChecked(true);
    w->sendPort->setText(std::to_string(closedPort()));
    w->sendBtn->tap();
    ASSERT_TRUE(app->sendOn());
    // display() is the zero-based index of the chosen option, so the second entry gives 1.
    EXPECT_EQ(app->display(), 1);
    EXPECT_TRUE(app->pointerShown());
    w->display->setSelected("1：A（800×600）");
    w->showPointer->setChecked(false);
    EXPECT_EQ(app->display(), 1) << "changed only by the next start";
    EXPECT_TRUE(app->pointerShown());
    // A stop and a new start pick up the newer choices.
    w->sendBtn->tap();
    w->sendBtn->tap();
    EXPECT_EQ(app->display(), 0);
    EXPECT_FALSE(app->pointerShown());
    // Leaves sending stopped before TearDown runs.
    w->sendBtn->tap();
}

TEST_F(WindowFixture, APickedSenderFillsAddressAndPortButStartsNothing) {
    EXPECT_TRUE(w->senders->rows().empty());
    EXPECT_EQ(w->senders->emptyText(), "（暂未发现，可直接填写 IP）");
    showSenders(*w, {{"讲台电脑", "192.168.1.20", 5001}, {"", "10.0.0.7", 6001}});
    // Rows read name · host:port, or just host:port when the name is empty. Picking a row fills
    // the receive fields and nothing else.
    EXPECT_EQ(w->senders->rows(), (std::vector<std::string>{"讲台电脑 · 192.168.1.20:5001", "10.0.0.7:6001"}));
    w->senders->pick(1);
    EXPECT_EQ(w->recvHost->text(), "10.0.0.7");
    EXPECT_EQ(w->recvPort->text(), "6001");
    EXPECT_FALSE(app->recvOn());
    EXPECT_EQ(w->recvBtn->label(), "开始接收");
    // A row that has just gone picks nothing.
    showSenders(*w, {});
    // An index past the end of the current rows leaves the fields as they were.
    w->senders->pick(0);
    EXPECT_EQ(w->recvHost->text(), "10.0.0.7");
}

// The value is rounded to a whole number, with halves going up, for both the label and the bound:
// 19.999999 gives 20 and 2.5 gives 3.
TEST_F(WindowFixture, SliderShowsAndAppliesTheBufferBound) {
    struct Case {
        double v;
        const char* label;
        int64_t n;
    };
    for (auto c : {Case{1, "缓冲帧：1", 1}, Case{12, "缓冲帧：12", 12}, Case{19.999999, "缓冲帧：20", 20},
                   Case{2.5, "缓冲帧：3", 3}}) {
        w->bufferSlider->change(c.v);
        EXPECT_EQ(w->bufferValue->text(), c.label);
        EXPECT_EQ(app->bufferSize(), c.n);
    }
    // The new bound acts at the next append.
    w->bufferSlider->change(1);
    // Three pictures pushed into a bound of 1 leave one buffered.
    for (int i = 0; i < 3; ++i) app->pushFrame(std::make_shared<const Picture>(Picture::blank(2, 2)));
    EXPECT_EQ(app->bufferedFrames(), 1u);
}

// Closing while sending stops sending. The receive status reads the stop text even though
// receiving never started.
TEST_F(WindowFixture, CloseStopsBothRoles) {
    w->sendPort->setText(std::to_string(closedPort()));
    w->sendBtn->tap();
    ASSERT_TRUE(app->sendOn());
    onWindowClose(*app);
    EXPECT_FALSE(app->sendOn());
    EXPECT_FALSE(app->recvOn());
    EXPECT_EQ(app->Status().recvStatus, "已停止");
}

// ---- fitting and showing ----------------------------------------------------

struct FakeWindow {
    // Plays the window for fitWindow and showPicture: it records its size, counts resize calls,
    // and full decides fullScreen().
    float width = 1000, height = 700;
    int resizes = 0;
    bool full = false;
    float contentWidth() const { return width; }
    bool fullScreen() const { return full; }
    void resize(float w, float h) {
        width = w;
        height = h;
        ++resizes;
    }
};

// Width 1000 at 16:9 gives a height of 1000 / (16/9) = 562.5. Width 300 is expected to grow to
// 420, and its height of 236.25 to 320. An aspect of 0.5 gives 1500, and 3.5 gives 285.7, expected
// as 320. An aspect of 4, zero, a negative value, NaN or infinity resizes nothing.
TEST(FitWindow, FollowsTheAspectWithinItsBounds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        float width;
        double aspect;
        bool resized;
        float w, h;
    };
    const Case cases[] = {
        {1000, 16.0 / 9, true, 1000, 562.5f}, {300, 16.0 / 9, true, 420, 320},  {1000, 0.5, true, 1000, 1500},
        {1000, 3.5, true, 1000, 320},          {1000, 4, false, 0, 0},          {1000, 0, false, 0, 0},
        {1000, -1, false, 0, 0},               {1000, nan, false, 0, 0},
        {1000, std::numeric_limits<double>::infinity(), false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.aspect);
        // The height always starts at 700, so only the width and the aspect vary between cases.
        FakeWindow w{c.width, 700};
        fitWindow(w, c.aspect);
        EXPECT_EQ(w.resizes, c.resized ? 1 : 0);
        if (c.resized) {
            EXPECT_FLOAT_EQ(w.width, c.w);
            EXPECT_FLOAT_EQ(w.height, c.h);
        }
    }
}

// Gives a blank picture, shared as const, in the form pushFrame and showPicture take.
PicturePtr pictureOf(int64_t w, int64_t h) { return std::make_shared<const Picture>(Picture::blank(w, h)); }

TEST(ShowPicture, FitsOnlyWhenTheAspectChangesByMoreThanTwoHundredths) {
    ui::ImageView viewer(pictureOf(4, 4));
    ui::Check autoFit("fit");
    autoFit.setChecked(true);
    FakeWindow win;
    double last = 0;
    struct Step {
        double aspect;
        int resizesAfter;
    };
    const Step steps[] = {
        {16.0 / 9, 1},      // the first picture fits
        {16.0 / 9, 1},      // same aspect: nothing
        {1.79, 1},          // 0.0122 apart: nothing
        {9.0 / 16, 2},      // turned: one fit
        {0.02, 3},          // (sets up the next step)
        {0.04, 3},          // exactly 0.02 apart: nothing
    };
    for (const auto& s : steps) {
        // The picture is 16x9 each time, so any fit follows the aspect argument, not the picture.
        // last is updated on every call, whether or not a fit happened.
        showPicture(viewer, autoFit, win, last, pictureOf(16, 9), s.aspect);
        EXPECT_EQ(win.resizes, s.resizesAfter) << s.aspect;
        EXPECT_EQ(last, s.aspect);
    }
    EXPECT_EQ(viewer.picture()->bounds.width(), 16);
}

TEST(ShowPicture, FullScreenResizesNothingAndTheFirstPictureAfterItFits) {
    ui::ImageView viewer(pictureOf(4, 4));
    ui::Check autoFit("fit");
    autoFit.setChecked(true);
    FakeWindow win;
    double last = 0;
    showPicture(viewer, autoFit, win, last, pictureOf(16, 9), 16.0 / 9);
    ASSERT_EQ(win.resizes, 1);
    win.full = true;
    showPicture(viewer, autoFit, win, last, pictureOf(9, 16), 9.0 / 16);
    // Full screen blocks the resize, but not the showing.
    EXPECT_EQ(win.resizes, 1);
    EXPECT_EQ(viewer.picture()->bounds.width(), 9) << "the picture is shown all the same";
    win.full = false;
    showPicture(viewer, autoFit, win, last, pictureOf(9, 16), 9.0 / 16);
    // The same 9/16 aspect as in the full-screen step still gets one fit once full screen is off.
    EXPECT_EQ(win.resizes, 2) << "turned while full screen: fitted on the way back";
}

TEST(ShowPicture, WithAutoFitOffTheAspectIsStillFollowed) {
    ui::ImageView viewer(pictureOf(4, 4));
    ui::Check autoFit("fit");
    FakeWindow win;
    double last = 0;
    // last follows the aspect even with auto-fit off, which is why switching auto-fit on finds no
    // change to fit.
    showPicture(viewer, autoFit, win, last, pictureOf(16, 9), 16.0 / 9);
    EXPECT_EQ(win.resizes, 0);
    EXPECT_DOUBLE_EQ(last, 16.0 / 9);
    autoFit.setChecked(true);
    showPicture(viewer, autoFit, win, last, pictureOf(16, 9), 16.0 / 9);
    EXPECT_EQ(win.resizes, 0) << "turning auto-fit on alone does not fit";
    showPicture(viewer, autoFit, win, last, pictureOf(9, 16), 9.0 / 16);
    EXPECT_EQ(win.resizes, 1);
    // A picture without height: shown, and the window left alone.
    auto flat = pictureOf(8, 0);
    // A picture with height 0 brings no fit, yet the viewer holds the very same pointer that was
    // passed.
    showPicture(viewer, autoFit, win, last, flat, aspectOf(*flat));
    EXPECT_EQ(win.resizes, 1);
    EXPECT_EQ(viewer.picture(), flat);
}

// ---- render loop ------------------------------------------------------------

TEST(RenderLoop, PostsOnlyTheNewestPictureAndCountsPerWindow) {
    auto app = NewApp();
    ui::UiThread ui;
    std::vector<std::pair<int64_t, double>> shown;
    // A fixed start time lets tick() be driven by hand, with explicit times 33 ms apart as in a 30
    // fps stream.
    const auto t0 = RenderLoop::Clock::time_point{} + 100s;
    RenderLoop loop(app, ui, [&](PicturePtr p, double a) { shown.emplace_back(p->bounds.width(), a); }, t0);

    loop.tick(t0 + 33ms);  // nothing arrived: nothing posted
    EXPECT_EQ(ui.runPending(), 0u);
    // Two pictures arrive between ticks, and only the newer 20x10 one is posted, with aspect 20/10
    // = 2.
    app->pushFrame(pictureOf(10, 5));
    app->pushFrame(pictureOf(20, 10));
    loop.tick(t0 + 66ms);
    EXPECT_EQ(ui.runPending(), 1u);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], (std::pair<int64_t, double>{20, 2.0}));

    // A stream faster than the tick: 31 ticks fall in the first window
    // (the 31st, at 1023 ms, is the first at or after a second).
    auto app2 = NewApp();
    RenderLoop busy(app2, ui, [](PicturePtr, double) {}, t0);
    // Tick i comes at i × 33 ms. Tick 30 lands at 990 ms, still inside the first second, and tick
    // 31 at 1023 ms closes it, so fps reads 0 until then and 31 afterwards.
    for (int i = 1; i <= 31; ++i) {
        app2->pushFrame(pictureOf(4, 3));
        busy.tick(t0 + i * 33ms);
        ui.runPending();
        if (i < 31) {
            EXPECT_EQ(app2->Status().fps, 0);
        }
    }
    EXPECT_EQ(app2->Status().fps, 31);
    // A window without pictures publishes 0.
    for (int i = 32; i <= 62; ++i) busy.tick(t0 + i * 33ms);
    // Ticks 32 to 62, from 1056 to 2046 ms, span more than a second with no pictures, so the
    // window they close publishes 0.
    EXPECT_EQ(app2->Status().fps, 0);
    ui.runPending();
}

// The UI thread blocked (on Windows, while the user drags the window) with
// a stream arriving: pictures must not pile up anywhere, and the newest is
// shown once the UI thread runs again.
TEST(RenderLoop, ABlockedUiThreadHoldsAtMostOneShowStep) {
    auto app = NewApp();
    ui::UiThread ui;
    std::mutex mu;
    std::condition_variable cv;
    bool go = false, blocked = false;
    PicturePtr shown;
    std::atomic<bool> uiDone{false};
    // Runs as the UI thread, working through posted tasks every 2 ms until uiDone is set.
    std::thread uiThread([&] {
        while (!uiDone) {
            ui.runPending();
            std::this_thread::sleep_for(2ms);
        }
    });
    // The first posted task blocks the UI thread on cv until go is set. It reports through
    // blocked, so the stream starts only once the thread is stuck.
    ui.post([&] {
        std::unique_lock lk(mu);
        blocked = true;
        cv.notify_all();
        cv.wait(lk, [&] { return go; });
    });
    {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return blocked; });
    }
    sharing::StopSignal stop;
    RenderLoop loop(app, ui, [&](PicturePtr p, double) {
        std::lock_guard lk(mu);
        shown = std::move(p);
    });
    // run() paces itself, unlike tick() above, and keeps going on its own thread while the UI
    // thread is blocked.
    std::thread render([&] { loop.run(); });

    // 90 pictures of 1280x720 (3.7 MB each) at the stream's pace.
    std::vector<std::weak_ptr<const Picture>> made;
    // 90 pictures, 33 ms apart, make about three seconds of stream.
    sharing::Ticker pace(33ms);
    for (int i = 0; i < 90; ++i) {
        auto pic = std::make_shared<const Picture>(Picture::blank(1280, 720));
        made.push_back(pic);
        app->pushFrame(std::move(pic));
        pace.wait(stop);
    }
    // weak_ptrs count the pictures that something still owns; each one that was freed has expired.
    const auto alive = std::count_if(made.begin(), made.end(), [](auto& w) { return !w.expired(); });
    // The receive buffer's 6, the one show step waiting, and one in hand.
    EXPECT_LE(alive, 8);

    {
        std::lock_guard lk(mu);
        go = true;
    }
    cv.notify_all();
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lk(mu);
        // Once unblocked, the UI thread must show the very last picture made, not one held from
        // early in the stream.
        return shown && shown == made.back().lock();
    }));
    // The loop is stopped before the UI thread ends, so nothing is still posting when that thread
    // goes.
    loop.stop();
    render.join();
    uiDone = true;
    uiThread.join();
}

// With nothing arriving the loop sleeps until a picture comes: the picture
// is still shown, the count of the window it fell in is published and then
// a 0 once pictures stopped, and stop() ends a sleeping loop.
TEST(RenderLoop, AnIdleLoopWakesForAPictureStillPublishesAndStops) {
    auto app = NewApp();
    ui::UiThread ui;
    std::atomic<int> shown{0};
    RenderLoop loop(app, ui, [&](PicturePtr, double) { ++shown; });
    std::thread render([&] { loop.run(); });
    // No UI thread exists in this test, so posted work is run on the test's own thread while it
    // waits.
    auto shownAfterRunning = [&](int n) {
        return waitUntil([&] {
            ui.runPending();
            return shown.load() >= n;
        });
    };
    for (int n = 1; n <= 2; ++n) {
        std::this_thread::sleep_for(50ms);  // lets the loop fall asleep; not needed for correctness
        app->pushFrame(pictureOf(4, 3));
        EXPECT_TRUE(shownAfterRunning(n));
    }
    EXPECT_TRUE(waitUntil([&] { return app->Status().fps > 0; }));
    EXPECT_TRUE(waitUntil([&] { return app->Status().fps == 0; }));
    // stop() must wake a sleeping loop, or the join would never return.
    loop.stop();
    render.join();
}

// ---- status texts -----------------------------------------------------------

TEST(StatusTexts, LinesByteForByte) {
    // sendLine adds the error in brackets only when there is one. recvLine writes the rate after
    // the status as it is, even with an empty status or a negative rate.
    StatusSnapshot s;
    s.sendPort = 5001;
    s.sendQ = "中";
    s.sendCount = 2;
    EXPECT_EQ(sendLine(s), "正在发送端口 5001 · 画质中 · 已连接 2 个接收端");
    s.sendErr = "E";
    EXPECT_EQ(sendLine(s), "正在发送端口 5001 · 画质中 · 已连接 2 个接收端（错误：E）");
    s.recvStatus = "已连接，正在接收画面…";
    s.fps = 30;
    EXPECT_EQ(recvLine(s), "已连接，正在接收画面… · 渲染 30 fps");
    s.recvStatus = "";
    s.fps = -3;
    EXPECT_EQ(recvLine(s), " · 渲染 -3 fps");

    // Addresses go between a fixed head and hint, joined by " / ", and with none only the head and
    // hint remain.
    const std::string head = "本机局域网 IP（对方接收时填写）：\n";
    const std::string hint = "\n提示：仅支持局域网 IP:端口直连；发送方需在防火墙放行所选端口；缓冲帧越高越流畅、延迟越大。";
    EXPECT_EQ(infoText({}), head + hint);
    EXPECT_EQ(infoText({"10.0.0.2"}), head + "10.0.0.2" + hint);
    EXPECT_EQ(infoText({"10.0.0.2", "192.168.1.5"}), head + "10.0.0.2 / 192.168.1.5" + hint);
}

TEST(StatusTexts, TheBrowserLineNamesEveryAddressOrSaysWhyNot) {
    struct Case {
        bool sendOn;
        int64_t port;
        std::string err;
        std::vector<std::string> ips;
        std::string line;
    };
    const Case cases[] = {
        {false, 5002, "", {"10.0.0.2"}, ""},
        {true, 5002, "", {"10.0.0.2"}, "浏览器观看：http://10.0.0.2:5002"},
        {true, 8081, "", {"10.0.0.2", "192.168.1.5"}, "浏览器观看：http://10.0.0.2:8081  http://192.168.1.5:8081"},
        {true, 5002, "", {}, "浏览器观看：http://127.0.0.1:5002"},
        {true, 0, "Address already in use", {"10.0.0.2"}, "浏览器观看不可用：Address already in use"},
    };
    for (const auto& c : cases) {
        StatusSnapshot s;
        s.sendOn = c.sendOn;
        s.browserPort = c.port;
        s.browserErr = c.err;
        s.ips = c.ips;
        EXPECT_EQ(browserLine(s), c.line);
    }
}

TEST(StatusTexts, AnUpdateWritesARoleOnlyWhileItIsOnInSnapshotAndApp) {
    struct Case {
        bool snapSend, appSend, snapRecv, appRecv;
        bool sendWritten, recvWritten;
    };
    // A role's line is written only when the snapshot and the App's current state both say the
    // role is on. A snapshot taken before a stop or a start then cannot overwrite the text that
    // the stop or start wrote.
    const Case cases[] = {
        {false, false, false, false, false, false}, {true, true, false, false, true, false},
        {false, false, true, true, false, true},    {true, true, true, true, true, true},
        {true, false, true, false, false, false},   // stopped after the snapshot was taken
        {false, true, false, true, false, false},   // started after it
    };
    for (const auto& c : cases) {
        StatusSnapshot s;
        s.sendOn = c.snapSend;
        s.recvOn = c.snapRecv;
        s.sendQ = "中";
        s.ips = {"10.1.2.3"};
        ui::Label send("未发送"), recv("已停止"), info("");
        // {appSend, appRecv} is the App's state as applyStatus sees it at the time of applying.
        applyStatus(s, {c.appSend, c.appRecv}, send, recv, info);
        EXPECT_EQ(send.text() != "未发送", c.sendWritten);
        EXPECT_EQ(recv.text() != "已停止", c.recvWritten);
        EXPECT_NE(info.text().find("10.1.2.3"), std::string::npos) << "the info line is always written";
    }
}

TEST(StatusRefresher, PostsASnapshotThatTheUiThreadAppliesLater) {
    auto app = NewApp();
    ui::UiThread ui;
    auto send = std::make_shared<ui::Label>("未发送");
    auto recv = std::make_shared<ui::Label>("未接收");
    auto info = std::make_shared<ui::Label>("");
    StatusRefresher r(app, ui, send, recv, info);
    // cycle() takes a snapshot and posts it, and the labels change only when runPending runs the
    // posted task.
    r.cycle();
    EXPECT_EQ(info->text(), "") << "nothing is touched before the UI thread runs it";
    EXPECT_EQ(ui.runPending(), 1u);
    // Compared with the program's own localIPs(), not with the system's listing.
    EXPECT_EQ(info->text(), infoText(localIPs()));
    EXPECT_EQ(send->text(), "未发送");
    EXPECT_EQ(recv->text(), "未接收");

    // Nothing changed: nothing to post. A role operation may have written
    // the window's own text (a stop and a start again, the same as before),
    // so the next snapshot is posted even when it reads the same.
    r.cycle();
    EXPECT_EQ(ui.runPending(), 0u);
    // StopSend changes the state, so the next snapshot differs from the last one posted and is
    // posted again.
    app->StopSend();
    r.cycle();
    EXPECT_EQ(ui.runPending(), 1u);
}

// The machine the tests run on has a CJK font installed by the setup step.
// Under Wine it is none of the usual Windows fonts, so there the lookup goes
// through the system's font list; a face number must lie inside its collection.
TEST(Fonts, AnInstalledChineseFaceIsFoundAndItsFileOpens) {
    // A font collection starts with the tag ttcf, and bytes 8 to 11 hold its face count,
    // big-endian. Any other file has one face, so its index must be 0.
    const ui::CjkFonts found = ui::findCjkFonts();
    ASSERT_TRUE(found.regular) << "no CJK font found";
    for (const auto& face : {found.regular, found.bold}) {
        if (!face) continue;
        SCOPED_TRACE(face->path);
        const auto file = ui::FontFile::open(face->path);
        ASSERT_TRUE(file);
        // 12 bytes cover the collection header's tag, version and face count read below.
        ASSERT_GT(file->size(), 12u);
        const auto* b = static_cast<const uint8_t*>(file->data());
        if (std::string(reinterpret_cast<const char*>(b), 4) == "ttcf") {
            const uint32_t faces = (uint32_t{b[8]} << 24) | (uint32_t{b[9]} << 16) | (uint32_t{b[10]} << 8) | b[11];
            EXPECT_LT(static_cast<uint32_t>(face->index), faces);
        } else {
            EXPECT_EQ(face->index, 0);
        }
    }
}

}  // namespace
