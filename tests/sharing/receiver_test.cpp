/*
 * Tests Receiver, which connects to a sender and reads length-prefixed frames. It reports each
 * frame and each change of state through its OnFrame and OnStatus callbacks, and it reconnects 3 s
 * after a failure until Stop is called. Recorder wires both callbacks into locked lists and stores
 * the time of each status. StandInSender plays the sender, so a test can accept, send frames or
 * raw bytes, and hang up. The last tests use a full listen queue to hold a connection attempt open
 * while Stop or a restart happens.
 */
#include "sharing/receiver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "process_stats.h"
#include "stand_in_sender.h"
#include "system_texts.h"
#include "tcp_peer.h"

using testsupport::SysErr;
using testsupport::systemText;
using namespace std::chrono_literals;
using sharing::Receiver;
using testsupport::StandInSender;
using testsupport::waitUntil;
using Clock = std::chrono::steady_clock;

namespace {

// Records what a Receiver reports, with the time of each status.
struct Recorder {
    std::mutex mu;
    std::vector<std::string> statuses;
    std::vector<Clock::time_point> times;
    std::vector<std::vector<uint8_t>> frames;
    // Created through NewReceiver as a shared_ptr; a running task holds a further reference, which
    // the destructor waits to see released.
    std::shared_ptr<Receiver> r = sharing::NewReceiver();

    Recorder() {
        // Callbacks run off the test thread, so every change to the lists is made under mu.
        r->OnStatus = [this](const std::string& s) {
            std::lock_guard lk(mu);
            statuses.push_back(s);
            times.push_back(Clock::now());
        };
        r->OnFrame = [this](std::vector<uint8_t> d) {
            std::lock_guard lk(mu);
            frames.push_back(std::move(d));
        };
    }
    ~Recorder() {
        r->Stop();
        // The task holds the Receiver until it ends; only then may the
        // callbacks' target go away.
        EXPECT_TRUE(waitUntil([&] { return r.use_count() == 1; }, 30s));
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(mu);
        return statuses;
    }
    size_t frameCount() {
        std::lock_guard lk(mu);
        return frames.size();
    }
    // Waits for at least n statuses rather than exactly n, so statuses that arrive later do not
    // break an earlier wait.
    bool waitStatuses(size_t n, std::chrono::milliseconds t = 15s) {
        return waitUntil([&] { return seen().size() >= n; }, t);
    }
};

// Builds the expected status texts for an attempt starting, a live connection, and a broken
// connection with its reconnect delay, so each test compares whole strings.
std::string connecting(int port) { return "正在连接 127.0.0.1:" + std::to_string(port) + " …"; }
const std::string kConnected = "已连接，正在接收画面…";
std::string brokenWith(const std::string& e) { return "连接中断：" + e + "，3 秒后重连"; }

TEST(Receiver, AddressBracketsAnyHostWithAColon) {
    struct Case {
        const char* host;
        int64_t port;
        const char* addr;
    };
    for (auto c : {Case{"192.168.1.20", 5001, "192.168.1.20:5001"}, Case{"fe80::1", 5001, "[fe80::1]:5001"},
                   Case{"[::1]", 5001, "[[::1]]:5001"}, Case{"pc-lab.local", 80, "pc-lab.local:80"},
                   Case{" ", 0, " :0"}}) {
        EXPECT_EQ(Receiver::address(c.host, c.port), c.addr);
    }
}

TEST(Receiver, ReadsFramesInOrderAndReconnectsThreeSecondsAfterTheSenderHangsUp) {
    Recorder rec;  // declared first, so the peer hangs up before it waits for its task
    StandInSender peer;
    rec.r->Start("127.0.0.1", peer.port());
    ASSERT_TRUE(peer.accept());
    // The first two statuses are the attempt and the connection.
    ASSERT_TRUE(rec.waitStatuses(2));
    EXPECT_EQ(rec.seen()[0], connecting(peer.port()));
    EXPECT_EQ(rec.seen()[1], kConnected);
    const std::vector<uint8_t> a = {1, 2, 3}, b(100000, 7);
    ASSERT_TRUE(peer.sendFrame(a));
    ASSERT_TRUE(peer.sendFrame(b));
    ASSERT_TRUE(waitUntil([&] { return rec.frameCount() == 2; }));
    // Frames arrive whole and in the order they were sent, the 100000-byte one included.
    EXPECT_EQ(rec.frames[0], a);
    EXPECT_EQ(rec.frames[1], b);

    peer.hangUp();
    ASSERT_TRUE(rec.waitStatuses(3));
    // A hang-up at a frame boundary is reported as plain EOF.
    EXPECT_EQ(rec.seen()[2], brokenWith("EOF"));
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(rec.waitStatuses(5));
    EXPECT_EQ(rec.seen()[3], connecting(peer.port()));
    EXPECT_EQ(rec.seen()[4], kConnected);
    // The next attempt comes at least 2.9 s after the broken status, which leaves a little slack
    // below the 3 s wait.
    EXPECT_GE(rec.times[3] - rec.times[2], 2900ms);
}

TEST(Receiver, HostileStreamsBreakTheConnectionWithTheRightText) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool hangUp;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"zero length", {0, 0, 0, 0}, false, "非法帧长"},
        {"one past 16 MiB", {1, 0, 0, 1}, false, "非法帧长"},
        {"all ones", {0xff, 0xff, 0xff, 0xff}, false, "非法帧长"},
        {"cut header", {0, 0}, true, "unexpected EOF"},
        {"header only", {0, 0, 0, 9}, true, "EOF"},
        {"cut payload", {0, 0, 0, 9, 1, 2, 3}, true, "unexpected EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        StandInSender peer;
        rec.r->Start("127.0.0.1", peer.port());
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(rec.waitStatuses(2));
        ASSERT_TRUE(peer.send(c.bytes));
        // A bad length breaks the connection as soon as the header arrives. A cut header or
        // payload only shows once the peer hangs up, since until then more bytes could follow.
        if (c.hangUp) peer.hangUp();
        ASSERT_TRUE(rec.waitStatuses(3));
        EXPECT_EQ(rec.seen()[2], brokenWith(c.text));
        // No case delivers a frame, not even a partial one.
        EXPECT_EQ(rec.frameCount(), 0u);
    }
}

TEST(Receiver, NoSenderMeansFailedAttemptsThreeSecondsApart) {
    int port;
    {
        StandInSender gone;
        // This is the port of a sender that has already closed, so nothing listens there and the
        // dial is refused.
        port = gone.port();
    }
    Recorder rec;
    rec.r->Start("127.0.0.1", port);
    ASSERT_TRUE(rec.waitStatuses(3));
    const auto s = rec.seen();
    EXPECT_EQ(s[0], connecting(port));
    // The failure text embeds the platform's refusal text and names the same 3 s wait.
    EXPECT_EQ(s[1], "连接失败：" + systemText(SysErr::ConnRefused) + "，3 秒后重连");
    EXPECT_EQ(s[2], connecting(port));
    EXPECT_GE(rec.times[2] - rec.times[1], 2900ms);
}

TEST(Receiver, BracketedHostFailsItsAttempt) {
    Recorder rec;
    rec.r->Start("[::1]", 5001);
    ASSERT_TRUE(rec.waitStatuses(2));
    // The status shows the doubly bracketed address that Receiver::address builds, and the attempt
    // fails instead of stripping the brackets.
    EXPECT_EQ(rec.seen()[0], "正在连接 [[::1]]:5001 …");
    EXPECT_EQ(rec.seen()[1].rfind("连接失败：", 0), 0u);
}

TEST(Receiver, StartWhileRunningChangesNothingAndStopWhileStoppedDoesNothing) {
    Recorder rec;
    StandInSender peer, other;
    // Stop before any Start does nothing.
    rec.r->Stop();
    rec.r->Start("127.0.0.1", peer.port());
    rec.r->Start("127.0.0.1", other.port());
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(rec.waitStatuses(2));
    // The second Start is ignored while the first task runs, so the other sender never sees a
    // connection.
    EXPECT_FALSE(other.accept(300ms));
    EXPECT_EQ(rec.seen()[0], connecting(peer.port()));
}

TEST(Receiver, StopDuringTheWaitEndsTheTaskAtOnceWithoutAnotherStatus) {
    int port;
    {
        StandInSender gone;
        port = gone.port();
    }
    std::thread([] {}).join();  // a sanitizer's helper thread starts first
    // Threads are counted before the Receiver starts, so the test can tell when its task has
    // exited.
    const int threads = testsupport::threadCount();
    Recorder rec;
    rec.r->Start("127.0.0.1", port);
    // The two statuses are the attempt and its failure, so the task is now in its 3 s wait.
    ASSERT_TRUE(rec.waitStatuses(2));
    const auto stopAt = Clock::now();
    rec.r->Stop();
    ASSERT_TRUE(waitUntil([&] { return testsupport::threadCount() == threads; }));
    // Ending well under 2 s shows that Stop cut the wait short instead of letting it run out.
    EXPECT_LT(Clock::now() - stopAt, 2s);
    EXPECT_EQ(rec.seen().size(), 2u);
}

// A sender that announces a large frame and then trickles: Stop must not
// wait for it to send or hang up.
TEST(Receiver, StopDuringATrickledFrameEndsTheTaskAtOnceAndSilently) {
    std::thread([] {}).join();  // a sanitizer's helper thread starts first
    const int fds = testsupport::openDescriptorCount();
    const int threads = testsupport::threadCount();
    {
        Recorder rec;
        StandInSender peer;
        for (int round = 0; round < 3; ++round) {
            rec.r->Start("127.0.0.1", peer.port());
            ASSERT_TRUE(peer.accept());
            // Each round adds exactly a connecting and a connected status, so round r expects 2r+2
            // statuses in all.
            ASSERT_TRUE(waitUntil([&] { return rec.seen().size() == size_t(2 * round + 2); }));
            auto head = testsupport::frameHeader(16u << 20);
            head.push_back(1);
            // A 16 MiB header followed by a single byte leaves the task blocked in the middle of
            // the payload.
            ASSERT_TRUE(peer.send(head));
            rec.r->Stop();
            // Gone although the peer neither sends nor hangs up.
            ASSERT_TRUE(waitUntil([&] { return rec.r.use_count() == 1; }));
            EXPECT_EQ(rec.frameCount(), 0u);
            EXPECT_EQ(rec.seen().size(), size_t(2 * round + 2)) << "a stopped task says nothing more";
        }
        // A new start works at once.
        rec.r->Start("127.0.0.1", peer.port());
        ASSERT_TRUE(peer.accept());
        ASSERT_TRUE(peer.sendFrame(std::vector<uint8_t>{1, 2, 3}));
        EXPECT_TRUE(waitUntil([&] { return rec.frameCount() == 1; }));
    }
    EXPECT_TRUE(waitUntil([&] { return testsupport::threadCount() == threads; }));
    // After the block ends, the task threads and sockets from all four connections must be gone.
    EXPECT_TRUE(waitUntil([&] { return testsupport::openDescriptorCount() == fds; }));
}

// A listener whose accept queue is full: the kernel drops new SYNs, so a
// connection attempt hangs until room is made (the client retries its SYN
// after about a second). A backlog of 0 queues exactly one connection.
struct FullListener {
    StandInSender listener{"127.0.0.1", 0};
    // The filler takes the single queue slot, so the Receiver's attempt hangs until makeRoom runs.
    testsupport::TcpPeer filler{"127.0.0.1", listener.port()};
    void makeRoom() {
        // Accepts until none arrives within 100 ms, draining the filler and any attempt that
        // completes meanwhile.
        while (listener.accept(100ms)) {
        }
    }
};

TEST(Receiver, StopDuringAnAttemptThatThenSucceedsClosesItSilently) {
    Recorder rec;
    FullListener full;
    rec.r->Start("127.0.0.1", full.listener.port());
    ASSERT_TRUE(rec.waitStatuses(1));
    rec.r->Stop();
    full.makeRoom();
    // The old attempt completes after Stop, and the task must then end on its own and drop that
    // connection.
    ASSERT_TRUE(waitUntil([&] { return rec.r.use_count() == 1; }, 20s));
    // Only the connecting status appears: the late connection produces neither a connected status
    // nor a broken one.
    EXPECT_EQ(rec.seen(), std::vector<std::string>{connecting(full.listener.port())});
}

TEST(Receiver, AfterStopAndRestartOnlyTheNewTaskIsHeard) {
    Recorder rec;
    FullListener full;
    StandInSender fresh;
    rec.r->Start("127.0.0.1", full.listener.port());
    ASSERT_TRUE(rec.waitStatuses(1));
    rec.r->Stop();
    rec.r->Start("127.0.0.1", fresh.port());
    ASSERT_TRUE(fresh.accept());
    ASSERT_TRUE(rec.waitStatuses(3));
    // The old task's attempt completes only now, after the new task has reported; none of its
    // statuses may appear.
    full.makeRoom();  // the old attempt now succeeds, silently
    ASSERT_TRUE(fresh.sendFrame(std::vector<uint8_t>{4, 2}));
    ASSERT_TRUE(waitUntil([&] { return rec.frameCount() == 1; }));
    std::this_thread::sleep_for(1500ms);  // room for the old task's SYN retry to land
    // Exactly three statuses: the old task's one attempt, then the new task's attempt and its
    // connection.
    EXPECT_EQ(rec.seen(), (std::vector<std::string>{connecting(full.listener.port()), connecting(fresh.port()),
                                                    kConnected}));
}

}  // namespace
