#include "sharing/sender.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <mutex>
#include <thread>

#include "system_texts.h"
#include "tcp_peer.h"

using testsupport::SysErr;
using testsupport::systemText;
using namespace std::chrono_literals;
using sharing::Error;
using sharing::FrameBytes;
using sharing::Result;
using sharing::Sender;
using testsupport::TcpPeer;
using testsupport::waitUntil;

namespace {

// A payload that tells which capture made it and checks itself: 8 bytes of
// sequence number, then `size` - 8 bytes of that number's low byte.
FrameBytes numbered(uint64_t seq, size_t size = 64) {
    auto v = std::make_shared<std::vector<uint8_t>>(size, static_cast<uint8_t>(seq));
    for (int i = 0; i < 8; ++i) (*v)[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
    return v;
}

uint64_t seqOf(const std::vector<uint8_t>& p) {
    uint64_t s = 0;
    for (int i = 0; i < 8; ++i) s = (s << 8) | p[i];
    return s;
}

bool intact(const std::vector<uint8_t>& p) {
    if (p.size() < 8) return false;
    const auto b = static_cast<uint8_t>(seqOf(p));
    for (size_t i = 8; i < p.size(); ++i)
        if (p[i] != b) return false;
    return true;
}

// A Sender with a scripted capture and every callback recorded.
struct Rig {
    std::atomic<uint64_t> captures{0};
    std::atomic<bool> failCapture{false};
    std::atomic<size_t> payloadSize{64};
    std::mutex mu;
    std::vector<int64_t> counts;
    std::vector<std::string> errors;
    std::atomic<int> afterFrames{0};
    std::shared_ptr<Sender> s;

    explicit Rig(std::chrono::nanoseconds interval = 5ms) {
        s = sharing::NewSender([this]() -> Result<FrameBytes> {
            const uint64_t n = ++captures;
            if (failCapture) return Result<FrameBytes>::fail(Error("capture broke"));
            return Result<FrameBytes>{numbered(n, payloadSize), std::nullopt};
        });
        s->SetFrameInterval(interval);
        s->OnConnChange = [this](int64_t c) {
            std::lock_guard lk(mu);
            counts.push_back(c);
        };
        s->OnError = [this](const Error& e) {
            std::lock_guard lk(mu);
            errors.push_back(e.text);
        };
        s->OnAfterFrame = [this](std::chrono::nanoseconds) { ++afterFrames; };
    }
    // The Sender's tasks hold it until they end; only then may the
    // callbacks' target go away.
    ~Rig() {
        s->Stop();
        EXPECT_TRUE(waitUntil([&] { return s.use_count() == 1; }, 30s)) << "the Sender's tasks did not end";
    }
    int port() { return s->ListenPort(); }
    std::vector<int64_t> countsSeen() {
        std::lock_guard lk(mu);
        return counts;
    }
    std::vector<std::string> errorsSeen() {
        std::lock_guard lk(mu);
        return errors;
    }
};

TEST(Sender, StartOnABusyPortFailsAndStartsNothing) {
    auto holder = sharing::listenTcp(0);
    ASSERT_TRUE(holder.ok());
    Rig rig;
    const int threads = testsupport::threadCount();
    auto err = rig.s->Start(holder.value->port());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, systemText(SysErr::AddrInUse));
    EXPECT_EQ(testsupport::threadCount(), threads);
    ASSERT_FALSE(rig.s->Start(0));
    TcpPeer peer("127.0.0.1", rig.port());
    EXPECT_TRUE(peer.readFrame().has_value());
}

TEST(Sender, NoClientMeansNoCaptureAndNoAfterFrame) {
    Rig rig(1ms);
    ASSERT_FALSE(rig.s->Start(0));
    std::this_thread::sleep_for(200ms);  // an observation window of ~200 ticks
    EXPECT_EQ(rig.captures.load(), 0u);
    EXPECT_EQ(rig.afterFrames.load(), 0);
}

TEST(Sender, FirstClientGetsNothingAtConnectThenEveryFrame) {
    Rig rig(1h);  // no tick during the test: only the connect-time write could send
    ASSERT_FALSE(rig.s->Start(0));
    TcpPeer peer("127.0.0.1", rig.port());
    ASSERT_TRUE(waitUntil([&] { return rig.countsSeen() == std::vector<int64_t>{1}; }));
    EXPECT_FALSE(peer.readFrame(100ms).has_value());
    EXPECT_EQ(rig.captures.load(), 0u);
}

TEST(Sender, LateClientGetsTheLastFrameAtOnceThenTheStream) {
    Rig rig;
    ASSERT_FALSE(rig.s->Start(0));
    TcpPeer first("127.0.0.1", rig.port());
    ASSERT_TRUE(waitUntil([&] { return rig.captures.load() >= 3; }));
    TcpPeer late("127.0.0.1", rig.port());
    auto f1 = late.readFrame();
    ASSERT_TRUE(f1);
    EXPECT_GE(seqOf(*f1), 2u);
    uint64_t prev = 0;
    for (int i = 0; i < 5; ++i) {
        auto f = late.readFrame();
        ASSERT_TRUE(f);
        EXPECT_TRUE(intact(*f));
        if (i > 0) {
            EXPECT_GT(seqOf(*f), prev);
        }
        prev = seqOf(*f);
    }
    EXPECT_TRUE(waitUntil([&] { return rig.afterFrames.load() >= 5; }));
    // Healthy broadcasts report no change in the count.
    EXPECT_EQ(rig.countsSeen(), (std::vector<int64_t>{1, 2}));
}

TEST(Sender, ClientThatStopsReadingIsDroppedAndTheOthersGoOn) {
    Rig rig(10ms);
    rig.payloadSize = 512 * 1024;
    ASSERT_FALSE(rig.s->Start(0));
    TcpPeer stalled("127.0.0.1", rig.port(), 4096);
    ASSERT_TRUE(waitUntil([&] { return rig.s->ClientCount() == 1; }));
    TcpPeer reader("127.0.0.1", rig.port());
    ASSERT_TRUE(waitUntil([&] { return rig.s->ClientCount() == 2; }));
    std::atomic<bool> done{false};
    std::thread drain([&] {
        while (!done) reader.readFrame(100ms);
    });
    EXPECT_TRUE(waitUntil([&] { return rig.s->ClientCount() == 1; }, 30s));
    done = true;
    drain.join();
    auto counts = rig.countsSeen();
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), 1);
    EXPECT_TRUE(stalled.waitClosed());
    EXPECT_TRUE(rig.errorsSeen().empty()) << "a dropped client is not an error";
}

TEST(Sender, CaptureFailureIsReportedAndTheNextTickTriesAgain) {
    Rig rig;
    ASSERT_FALSE(rig.s->Start(0));
    TcpPeer peer("127.0.0.1", rig.port());
    auto good = peer.readFrame();
    ASSERT_TRUE(good);
    rig.failCapture = true;
    const uint64_t at = rig.captures.load();
    ASSERT_TRUE(waitUntil([&] { return rig.captures.load() >= at + 3; }));
    EXPECT_FALSE(rig.errorsSeen().empty());
    EXPECT_EQ(rig.errorsSeen().front(), "capture broke");
    // While failing nothing new was sent: a new client still gets the last
    // good frame.
    rig.failCapture = false;
    TcpPeer late("127.0.0.1", rig.port());
    auto f = late.readFrame();
    ASSERT_TRUE(f);
    EXPECT_LE(seqOf(*f), at);
}

TEST(Sender, StopTwiceStopBeforeStartAndRestartWithTheLastFrameFirst) {
    Rig rig;
    rig.s->Stop();  // before any start: nothing to close
    rig.s->Stop();
    ASSERT_FALSE(rig.s->Start(0));
    uint64_t lastSeq;
    {
        TcpPeer peer("127.0.0.1", rig.port());
        auto f = peer.readFrame();
        ASSERT_TRUE(f);
        ASSERT_TRUE(waitUntil([&] { return rig.countsSeen().size() == 1; }));
        rig.s->Stop();
        rig.s->Stop();
        EXPECT_TRUE(peer.waitClosed());
        EXPECT_EQ(rig.s->ClientCount(), 0);
        EXPECT_EQ(rig.countsSeen().size(), 1u) << "Stop makes no callback";
        lastSeq = rig.captures.load();
    }
    rig.s->SetFrameInterval(1h);  // the restart captures nothing of its own
    ASSERT_FALSE(rig.s->Start(0));
    TcpPeer again("127.0.0.1", rig.port());
    auto f = again.readFrame();
    ASSERT_TRUE(f);
    EXPECT_GE(seqOf(*f), lastSeq - 1) << "the previous start's last frame comes first";
    EXPECT_LE(seqOf(*f), lastSeq);
}

// Provoked by running out of descriptors, which only a POSIX rlimit makes
// possible on demand.
#ifndef _WIN32
TEST(Sender, AcceptFailureIsReportedOnceAndConnectedClientsKeepReceiving) {
#if defined(__SANITIZE_ADDRESS__)
    // The AddressSanitizer runtime probes memory through a pipe of its own;
    // a process starved of descriptors makes it report faults that are not
    // there. The release and ThreadSanitizer runs cover this test.
    GTEST_SKIP() << "needs descriptors the sanitizer runtime uses";
#endif
    Rig rig;
    ASSERT_FALSE(rig.s->Start(0));
    TcpPeer peer("127.0.0.1", rig.port());
    ASSERT_TRUE(peer.readFrame());
    // Leave no descriptor free. (An accept already blocked in the kernel
    // holds a slot reserved before the table filled; the peer below uses
    // it, and the accept after that fails.)
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(testsupport::highestDescriptor() + 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> filler;
    for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
    close(filler.back());
    filler.pop_back();
    TcpPeer refused("127.0.0.1", rig.port());
    EXPECT_TRUE(refused.ok());
    const bool reported = waitUntil([&] { return !rig.errorsSeen().empty(); });
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(reported);
    EXPECT_EQ(rig.errorsSeen(), std::vector<std::string>{"Too many open files"});
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(peer.readFrame());
    const int64_t clients = rig.s->ClientCount();
    EXPECT_GE(clients, 1);
    TcpPeer later("127.0.0.1", rig.port());
    EXPECT_FALSE(later.readFrame(300ms)) << "no connection is taken until the next start";
    EXPECT_EQ(rig.s->ClientCount(), clients);
    EXPECT_EQ(rig.errorsSeen().size(), 1u);
}
#endif

TEST(Sender, FramesNeverInterleaveWhileClientsJoinDuringBroadcasts) {
    Rig rig(2ms);
    rig.payloadSize = 256 * 1024;
    ASSERT_FALSE(rig.s->Start(0));
    TcpPeer anchor("127.0.0.1", rig.port());
    ASSERT_TRUE(anchor.readFrame());
    for (int i = 0; i < 20; ++i) {
        TcpPeer p("127.0.0.1", rig.port());
        for (int k = 0; k < 3; ++k) {
            auto f = p.readFrame();
            ASSERT_TRUE(f);
            ASSERT_EQ(f->size(), 256u * 1024u);
            ASSERT_TRUE(intact(*f));
        }
        anchor.readFrame(100ms);
    }
}

TEST(Sender, StartStopStormLeavesNoSocketThreadOrOpenClient) {
    std::thread([] {}).join();  // lets a sanitizer runtime start its own helper thread first
    const int fds = testsupport::openDescriptorCount();
    const int threads = testsupport::threadCount();
    {
        Rig rig(1ms);
        for (int i = 0; i < 100; ++i) {
            ASSERT_FALSE(rig.s->Start(0));
            TcpPeer p("127.0.0.1", rig.port());
            if (i % 3 == 0) p.readFrame(50ms);
            rig.s->Stop();
            // A connection taken during or after Stop never stays open.
            EXPECT_TRUE(p.waitClosed());
        }
    }
    EXPECT_TRUE(waitUntil([&] { return testsupport::threadCount() == threads; }));
    EXPECT_TRUE(waitUntil([&] { return testsupport::openDescriptorCount() == fds; }));
}

}  // namespace
