#include "app.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "capture/capture.h"
#include "capture/jpeg.h"
#include "descriptor_squeeze.h"
#include "desktop_fixture.h"
#include "picture_oracle.h"
#include "picture_window.h"
#include "stand_in_sender.h"
#include "system_texts.h"
#include "tcp_peer.h"
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "system_addresses.h"
#endif

using testsupport::SysErr;
using testsupport::systemText;
using namespace std::chrono_literals;
using pc_client::App;
using pc_client::NewApp;
using pc_client::Picture;
using testsupport::StandInSender;
using testsupport::waitUntil;

namespace {

// Drops the App and waits until the transport's tasks have let go of it.
void release(std::shared_ptr<App>& app) {
    // Both roles are stopped first so the transport's tasks are told to end before the last owner
    // is dropped.
    app->StopSend();
    app->StopRecv();
    std::weak_ptr<App> weak = app;
    // The wait below counts these two copies: a use_count of 1 means no task of the transport
    // still holds the sender or receiver.
    auto sender = app->sender();
    auto receiver = app->receiver();
    app.reset();
    // Waits up to 30 s; a task that never lets go fails the test instead of hanging it.
    EXPECT_TRUE(waitUntil([&] { return weak.expired() && sender.use_count() == 1 && receiver.use_count() == 1; }, 30s));
}

struct AppFixture : ::testing::Test {
    // TearDown releases this App, so the fixture's tests never reset `app` themselves; the
    // loopback tests release the Apps they make with NewApp on their own.
    std::shared_ptr<App> app = NewApp();
    void TearDown() override { release(app); }
};

int closedPort() {
    // `gone` is destroyed on return, so the port it held is expected to be free with nothing
    // listening; StartRecv to it ends in 连接失败 below.
    StandInSender gone;
    return gone.port();
}

// Gradients and flat blocks: content JPEG keeps well, so a wrong pixel shows.
Picture smoothPicture(int w, int h) {
    Picture p = Picture::blank(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = p.at(x, y);
            // Needs w > 1 and h > 1 because of the divisions by w-1 and h-1. For w = 64, x = 63
            // gives 63*255/63 = 255, so red spans 0..255 across the row.
            px[0] = uint8_t(x * 255 / (w - 1));
            px[1] = uint8_t(y * 255 / (h - 1));
            // Blue alternates 200 and 40 in blocks of 240x270, so 1920x1080 has 8x4 blocks; a
            // 64x48 picture lies in one block and is blue 40 throughout.
            px[2] = ((x / 240) + (y / 270)) % 2 ? 200 : 40;
            px[3] = 255;
        }
    return p;
}

TEST_F(AppFixture, StatusBeforeAnyRole) {
    const auto s = app->Status();
    EXPECT_FALSE(s.sendOn);
    EXPECT_EQ(s.sendPort, 0);
    EXPECT_EQ(s.sendQ, "");
    EXPECT_EQ(s.sendErr, "");
    EXPECT_EQ(s.sendCount, 0);
    EXPECT_FALSE(s.recvOn);
    EXPECT_EQ(s.recvStatus, "");
    EXPECT_EQ(s.fps, 0);
#ifndef _WIN32
    EXPECT_EQ(s.ips, testsupport::systemLanIPv4());
#endif
    // With no role started, the defaults are a buffer of 6, width 800 and quality 70, the same
    // values a start with preset "中" gives.
    EXPECT_EQ(app->bufferSize(), 6);
    EXPECT_EQ(app->adaptation().curW, 800);
    EXPECT_EQ(app->adaptation().curQ, 70);
    EXPECT_FALSE(app->adaptation().keepFps);
}

// A failed start still applies preset "高" (width 960, base quality 85, keepFps from the third
// argument) but leaves sendErr and sendPort as they were.
TEST_F(AppFixture, StartSendOnABusyPortFailsButTakesThePreset) {
    StandInSender holder;
    app->sender()->OnError(sharing::Error("earlier"));
    const std::string text = app->StartSend(holder.port(), "高", true);
    EXPECT_EQ(text, "启动失败：" + systemText(SysErr::AddrInUse));
    EXPECT_FALSE(app->sendOn());
    EXPECT_EQ(app->Status().sendErr, "earlier");
    EXPECT_EQ(app->Status().sendPort, 0);
    EXPECT_EQ(app->adaptation().curW, 960);
    EXPECT_EQ(app->adaptation().baseQ, 85);
    EXPECT_TRUE(app->adaptation().keepFps);
}

TEST_F(AppFixture, StartAndStopSendTextsAndFields) {
    // What the transport told the App before this start.
    app->sender()->OnError(sharing::Error("old failure"));
    // OnError and OnConnChange are the transport's callbacks; calling them directly sets the
    // fields the start and stop below are checked against.
    app->sender()->OnConnChange(3);
    const int port = closedPort();
    EXPECT_EQ(app->StartSend(port, "中", false), "正在发送端口 " + std::to_string(port) + " · 画质中");
    EXPECT_TRUE(app->sendOn());
    auto s = app->Status();
    EXPECT_EQ(s.sendPort, port);
    EXPECT_EQ(s.sendQ, "中");
    EXPECT_EQ(s.sendErr, "");
    // A start clears sendErr but not sendCount; a stop zeroes the count and keeps port, quality
    // and last error.
    EXPECT_EQ(s.sendCount, 3) << "a start does not touch the count";
    app->sender()->OnError(sharing::Error("late"));
    app->StopSend();
    s = app->Status();
    EXPECT_FALSE(s.sendOn);
    EXPECT_EQ(s.sendCount, 0);
    EXPECT_EQ(s.sendPort, port);
    EXPECT_EQ(s.sendQ, "中");
    EXPECT_EQ(s.sendErr, "late") << "a stop keeps the last error";
    EXPECT_EQ(s.browserPort, 0);
    EXPECT_EQ(s.browserErr, "");
    // A second stop on a stopped sender is harmless.
    app->StopSend();
    EXPECT_FALSE(app->sendOn());
}

// Browsers watch on the port after the send port; when that one is taken
// the send role starts all the same and the status says why browsers
// cannot watch.
TEST_F(AppFixture, SendingStartsWhenTheBrowserPortIsTakenAndSaysWhy) {
    bool tried = false;
    for (int attempt = 0; attempt < 20 && !tried; ++attempt) {
        // listenTcp(0) holds a free port P for this iteration; sending on P-1 makes the browser
        // port P busy. Up to 20 tries, because P-1 may itself be taken or P may be 1.
        auto holder = sharing::listenTcp(0);
        ASSERT_TRUE(holder.ok());
        const int port = holder.value->port() - 1;
        if (port < 1) continue;
        if (app->StartSend(port, "中", false).rfind("正在发送端口 ", 0) != 0) continue;  // that one was busy too
        tried = true;
        const auto s = app->Status();
        EXPECT_TRUE(s.sendOn);
        EXPECT_EQ(s.browserPort, 0);
        EXPECT_EQ(s.browserErr, testsupport::systemText(testsupport::SysErr::AddrInUse));
        app->StopSend();
        // Stopping clears the browser error along with the role.
        EXPECT_EQ(app->Status().browserErr, "");
    }
    EXPECT_TRUE(tried);

    const int free = closedPort();
    ASSERT_EQ(app->StartSend(free, "中", false).rfind("正在发送端口 ", 0), 0u);
    const auto s = app->Status();
    // free+1 may happen to be taken, so the browser port is checked only when no browser error was
    // reported.
    if (s.browserErr.empty()) {
        EXPECT_EQ(s.browserPort, free + 1);
        testsupport::TcpPeer browser("127.0.0.1", free + 1);
        EXPECT_TRUE(browser.ok());
    }
    app->StopSend();
}

TEST_F(AppFixture, StartRecvAnswersAtOnceAndASecondStartDoesNothing) {
    const int port = closedPort();
    // Watch every text the Receiver hands the App.
    auto seen = std::make_shared<std::vector<std::string>>();
    // The records are shared pointers captured by value, so the wrapper owns them. The mutex
    // guards the vector against the Receiver's thread.
    auto seenMu = std::make_shared<std::mutex>();
    auto forward = app->receiver()->OnStatus;
    app->receiver()->OnStatus = [=](const std::string& t) {
        {
            std::lock_guard lk(*seenMu);
            seen->push_back(t);
        }
        // Forwarding keeps the App's own handler running, so Status().recvStatus still follows.
        forward(t);
    };
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(app->StartRecv("::1", port, 9), "正在连接 ::1:" + std::to_string(port) + " …");
    // The answer must come within 1 s: the connection attempt runs in the background.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(app->recvOn());
    EXPECT_EQ(app->bufferSize(), 9);
    // While receiving, a second StartRecv returns "" and keeps buffer size 9.
    EXPECT_EQ(app->StartRecv("127.0.0.1", port, 2), "");
    EXPECT_EQ(app->bufferSize(), 9);
    ASSERT_TRUE(waitUntil([&] { return app->Status().recvStatus.rfind("连接失败：", 0) == 0; }));
    std::lock_guard lk(*seenMu);
    // The App's own answer shows "::1:port", while the Receiver's first text writes the IPv6 host
    // as "[::1]:port".
    EXPECT_EQ(seen->front(), "正在连接 [::1]:" + std::to_string(port) + " …") << "the Receiver brackets it";
}

int freeUdpPort() {
    // Binding to port 0 lets the system pick the port; the probe is dropped at return, and 0 comes
    // back if binding failed.
    auto probe = sharing::bindUdp(0);
    EXPECT_TRUE(probe.ok());
    return probe.ok() ? probe.value->port() : 0;
}

TEST_F(AppFixture, SendersAnnouncedNearbyShowInTheStatus) {
    const int port = freeUdpPort();
    app->StartDiscovery(port);
    auto a = sharing::Announcer::start(port, {6200, "讲台"}, [] { return std::vector<std::string>{"127.0.0.1"}; });
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(waitUntil([&] { return !app->Status().senders.empty(); }, 20s));
    EXPECT_EQ(app->Status().senders.front(), (sharing::HeardSender{"讲台", "127.0.0.1", 6200}));
}

TEST_F(AppFixture, SendingAnnouncesItselfUntilItStops) {
    const int udp = freeUdpPort();
    // The second argument supplies the addresses the App announces itself with when sending.
    app->StartDiscovery(udp, [] { return std::vector<std::string>{"127.0.0.1"}; });
    const int port = closedPort();
    ASSERT_EQ(app->StartSend(port, "中", false).rfind("正在发送端口 ", 0), 0u);
    ASSERT_TRUE(waitUntil([&] { return !app->Status().senders.empty(); }, 20s));
    EXPECT_EQ(app->Status().senders.front(), (sharing::HeardSender{sharing::localHostName(), "127.0.0.1", port}));
    app->StopSend();
    // Heard no more, it leaves the list after kHeardFor.
    EXPECT_TRUE(waitUntil([&] { return app->Status().senders.empty(); }, 30s));
}

#ifndef _WIN32
TEST_F(AppFixture, AnAnnouncePortThatCannotBeUsedLeavesEverythingElseWorking) {
    // Held without sharing, as a program of another kind would.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // getsockname reads back the port the system picked for the bind to port 0.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    app->StartDiscovery(ntohs(a.sin_port), [] { return std::vector<std::string>{"127.0.0.1"}; });
    const int port = closedPort();
    // Discovery failing leaves the send start text, sendErr and the sender list unaffected.
    EXPECT_EQ(app->StartSend(port, "中", false), "正在发送端口 " + std::to_string(port) + " · 画质中");
    const auto s = app->Status();
    EXPECT_TRUE(s.senders.empty());
    EXPECT_EQ(s.sendErr, "");
    app->StopSend();
    ::close(fd);
}
#endif

TEST_F(AppFixture, StopRecvEmptiesTheBufferAndSaysStopped) {
    // Stopping a receiver that never started still sets the status to 已停止.
    app->StopRecv();
    EXPECT_EQ(app->Status().recvStatus, "已停止");
    app->pushFrame(std::make_shared<const Picture>(Picture::blank(4, 4)));
    // A frame waiting in the buffer is discarded by the stop.
    app->StopRecv();
    EXPECT_EQ(app->popLatest(), nullptr);
    EXPECT_FALSE(app->recvOn());
}

TEST_F(AppFixture, PayloadsThatAreNotOneWholeJpegAreDroppedSilently) {
    const auto good = *testsupport::encodePicture(smoothPicture(64, 48), 70).value;
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(good.size() - 40));
    std::vector<uint8_t> huge = good;  // SOF0 height and width at 65535
    // 2 + 134 skips SOI (2 bytes) and the DQT segment (marker 2 + length 2 + two tables of 65
    // bytes = 134), reaching the SOF0 marker. Bytes +5..+8 are height and width, as
    // withFrameHeader in the JPEG tests also writes them.
    huge[2 + 134 + 5] = huge[2 + 134 + 6] = huge[2 + 134 + 7] = huge[2 + 134 + 8] = 0xff;
    // Empty, junk, cut and oversized payloads each yield no picture and set no status text.
    for (const auto& bad : {std::vector<uint8_t>{}, std::vector<uint8_t>(500, 0x33), cut, huge}) {
        app->onFrame(bad);
        EXPECT_EQ(app->popLatest(), nullptr);
    }
    EXPECT_EQ(app->Status().recvStatus, "");
    app->onFrame(good);
    auto pic = app->popLatest();
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->bounds, (pc_client::Rect{0, 0, 64, 48}));
}

TEST_F(AppFixture, HostileSenderNeverCrashesTheReceiverAndMemoryStaysBounded) {
    StandInSender peer;
    ASSERT_EQ(app->StartRecv("127.0.0.1", peer.port(), 20), "正在连接 127.0.0.1:" + std::to_string(peer.port()) + " …");
    ASSERT_TRUE(peer.accept());
    const auto good = *testsupport::encodePicture(smoothPicture(320, 200), 70).value;
    std::vector<uint8_t> huge = good;
    // Same header patch as above: the stream declares 65535x65535 pixels.
    huge[2 + 134 + 5] = huge[2 + 134 + 6] = huge[2 + 134 + 7] = huge[2 + 134 + 8] = 0xff;
    std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    // Memory use must grow by less than 100 MB (102400 kB). A decoder making room for the declared
    // 65535x65535 RGBA picture would need about 17 GB.
    const long before = testsupport::peakMemoryKb();
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(peer.sendFrame(huge));
        ASSERT_TRUE(peer.sendFrame(truncated));
        ASSERT_TRUE(peer.sendFrame(std::vector<uint8_t>(1000, 0x55)));
    }
    ASSERT_TRUE(peer.sendFrame(good));
    ASSERT_TRUE(waitUntil([&] { return app->popLatest() != nullptr; }));
    // After the 90 bad frames, only the good one must have reached the buffer.
    EXPECT_LT(testsupport::peakMemoryKb() - before, 100 * 1024) << "kB";
    EXPECT_EQ(app->Status().recvStatus, "已连接，正在接收画面…");

    // A frame header declaring length 0 is taken as an illegal frame length: the connection drops
    // and the status promises a retry in 3 s.
    ASSERT_TRUE(peer.send(testsupport::frameHeader(0)));
    EXPECT_TRUE(waitUntil([&] { return app->Status().recvStatus == "连接中断：非法帧长，3 秒后重连"; }));
    peer.hangUp();
}

using LoopbackTest = testsupport::FullHdDesktopTest;

TEST_F(LoopbackTest, OneAppReceivesTheOthersScreenAtThePresetsSize) {
    const Picture screen = smoothPicture(1920, 1080);
    testsupport::PictureWindow win(screen, 0, 0);
    ASSERT_TRUE(win.ok());
    auto a = NewApp(), b = NewApp();
    ASSERT_EQ(a->StartSend(closedPort(), "中", false).rfind("正在发送端口 ", 0), 0u);
    const int port = a->sender()->ListenPort();
    b->StartRecv("127.0.0.1", port, 6);

    pc_client::PicturePtr got;
    ASSERT_TRUE(waitUntil([&] { return (got = b->popLatest()) != nullptr; }, 20s));
    // Preset 中 scales the 1920x1080 screen to 800 wide, giving 800x450.
    ASSERT_EQ(got->bounds, (pc_client::Rect{0, 0, 800, 450}));
    const Picture want = pc_client::scale(screen, 800);
    double diff = 0;
    int worst = 0;
    for (int y = 0; y < 450; ++y)
        for (int x = 0; x < 800; ++x)
            for (int c = 0; c < 3; ++c) {
                const int d = std::abs(int(got->at(x, y)[c]) - int(want.at(x, y)[c]));
                diff += d;
                worst = std::max(worst, d);
            }
    // A mean error below 3 per channel allows for JPEG loss; alpha is set to 255 on receipt.
    EXPECT_LT(diff / (800.0 * 450 * 3), 3.0);
    EXPECT_EQ(got->at(400, 200)[3], 255);

    // b is the only connection, so the sender's count reaches exactly 1.
    ASSERT_TRUE(waitUntil([&] { return a->Status().sendCount == 1; }));
    EXPECT_EQ(b->Status().recvStatus, "已连接，正在接收画面…");
    a->StopSend();
    // Stopping the sender closes the connection; the receiver reports EOF and plans a reconnect.
    EXPECT_TRUE(waitUntil([&] { return b->Status().recvStatus == "连接中断：EOF，3 秒后重连"; }));
    release(a);
    release(b);
}

#ifndef _WIN32
TEST_F(LoopbackTest, AShortageOfDescriptorsShowsInTheSendLineOnlyWhileItLasts) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the AddressSanitizer runtime needs descriptors of its own";
#endif
    auto a = NewApp();
    ASSERT_EQ(a->StartSend(closedPort(), "中", false).rfind("正在发送端口 ", 0), 0u);
    const int port = a->sender()->ListenPort();
    // The connecting sockets are made before the shortage, so that it
    // leaves no descriptor to accept them with.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> floods;
    // The sockets are made before the squeeze, which leaves the sender no descriptor to accept
    // them with.
    for (int i = 0; i < 2; ++i) floods.push_back(socket(AF_INET, SOCK_STREAM, 0));
    for (int fd : floods) ASSERT_GE(fd, 0);
    {
        testsupport::DescriptorSqueeze squeeze(0);
        ASSERT_TRUE(squeeze.ok());
        for (int fd : floods) ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        // The accept failure appears as the system's text for EMFILE, and no connection is
        // counted.
        EXPECT_TRUE(waitUntil([&] { return a->Status().sendErr == "Too many open files"; })) << a->Status().sendErr;
        EXPECT_EQ(a->Status().sendCount, 0);
        squeeze.release();
        testsupport::TcpPeer viewer("127.0.0.1", port);
        // Once descriptors are back, a new viewer is accepted and gets a frame.
        EXPECT_TRUE(viewer.readFrame(20s));
    }
    // (A capture failure would stay, as always; the shortage's text goes.)
    EXPECT_TRUE(waitUntil([&] { return a->Status().sendErr != "Too many open files"; })) << a->Status().sendErr;
    for (int fd : floods) close(fd);
    release(a);
}
#endif

TEST(AppStorm, StopStartCyclesOfBothRolesLeaveNothingBehind) {
    // Starting and joining one thread first makes a sanitizer's helper thread part of the baseline
    // count.
    std::thread([] {}).join();  // a sanitizer's helper thread starts first
    const int fds = testsupport::openDescriptorCount();
    const int threads = testsupport::threadCount();
    {
        auto a = NewApp(), b = NewApp();
        const int cycles = 300;
        for (int i = 0; i < cycles; ++i) {
            // With port 0 the system picks the port, so the text shows 0 and ListenPort gives the
            // real one; keepFps alternates on each cycle.
            ASSERT_EQ(a->StartSend(0, "超清", i % 2 == 0).rfind("正在发送端口 0", 0), 0u);
            const int port = a->sender()->ListenPort();
            // Buffer sizes cycle through 1..20, and a peer connects at the same moment the roles
            // stop.
            b->StartRecv("127.0.0.1", port, 1 + i % 20);
            testsupport::TcpPeer peer("127.0.0.1", port);  // a peer connecting at the same moment
            // Every tenth cycle waits for a counted connection, so some stops meet an established
            // peer and others one still connecting.
            if (i % 10 == 0) waitUntil([&] { return a->Status().sendCount >= 1; }, 2s);
            a->StopSend();
            b->StopRecv();
        }
        release(a);
        release(b);
    }
    // Thread and descriptor counts must return to their values from before the storm.
    EXPECT_TRUE(waitUntil([&] { return testsupport::threadCount() == threads; }, 30s))
        << testsupport::threadCount() << " threads, " << threads << " before";
    EXPECT_TRUE(waitUntil([&] { return testsupport::openDescriptorCount() == fds; }, 30s))
        << testsupport::openDescriptorCount() << " descriptors, " << fds << " before";
}

TEST(AppAdapt, RestartingSendingRestoresThePreset) {
    auto app = pc_client::NewApp();
    ASSERT_EQ(app->StartSend(0, "中", true).rfind("正在发送端口 0", 0), 0u);
    app->StopSend();
    const auto t0 = pc_client::App::Clock::now();
    // Adapt still works after the stop; frame times just over 30 ms, 1 ms apart, push width and
    // quality down.
    for (int i = 0; i < 11; ++i) app->adapt(30ms + 1ns, t0 + std::chrono::milliseconds(i));
    ASSERT_EQ(app->adaptation().curW, 640);
    ASSERT_EQ(app->adaptation().curQ, 20);
    // A new start puts the preset's 800 and 70 back, discarding the adaptation.
    ASSERT_EQ(app->StartSend(0, "中", true).rfind("正在发送端口 0", 0), 0u);
    EXPECT_EQ(app->adaptation().curW, 800);
    EXPECT_EQ(app->adaptation().curQ, 70);
    app->StopSend();
}

}  // namespace
