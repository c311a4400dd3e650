#include "sharing/sender.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "descriptor_squeeze.h"
#include "raw_socket.h"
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
    std::atomic<bool> still{false};  // the capture gives its last frame again
    FrameBytes lastMade;             // guarded by mu
    std::atomic<size_t> payloadSize{64};
    std::mutex mu;
    std::vector<int64_t> counts;
    std::vector<std::string> errors;
    std::atomic<int> afterFrames{0};
    std::vector<std::chrono::nanoseconds> costs;
    std::vector<std::string> resumed;
    std::shared_ptr<Sender> s;

    explicit Rig(std::chrono::nanoseconds interval = 5ms) {
        s = sharing::NewSender([this]() -> Result<FrameBytes> {
            const uint64_t n = ++captures;
            if (failCapture) return Result<FrameBytes>::fail(Error("capture broke"));
            std::lock_guard lk(mu);
            if (!still || !lastMade) lastMade = numbered(n, payloadSize);
            return lastMade;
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
        s->OnAfterFrame = [this](std::chrono::nanoseconds cost) {
            std::lock_guard lk(mu);
            costs.push_back(cost);
            ++afterFrames;
        };
        s->OnAcceptResumed = [this](const Error& was) {
            std::lock_guard lk(mu);
            resumed.push_back(was.text);
        };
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
    std::vector<std::string> resumedSeen() {
        std::lock_guard lk(mu);
        return resumed;
    }
    std::vector<std::chrono::nanoseconds> costsSeen() {
        std::lock_guard lk(mu);
        return costs;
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
    // While captures fail nothing new is sent: a new client gets the last
    // good frame.
    TcpPeer late("127.0.0.1", rig.port());
    auto f = late.readFrame();
    ASSERT_TRUE(f);
    EXPECT_LE(seqOf(*f), at);
    rig.failCapture = false;
    auto next = late.readFrame();
    ASSERT_TRUE(next);
    EXPECT_GT(seqOf(*next), seqOf(*f));
}

// Frames read by `p` during `d`, with their sequence numbers.
std::vector<uint64_t> readFor(TcpPeer& p, std::chrono::milliseconds d) {
    std::vector<uint64_t> seqs;
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end)
        if (auto f = p.readFrame(100ms)) seqs.push_back(seqOf(*f));
    return seqs;
}

TEST(Sender, AStillScreenGoesOutAboutOnceASecondAndANewcomerStillGetsItAtOnce) {
    for (bool less : {true, false}) {
        SCOPED_TRACE(less ? "less when still" : "every tick");
        Rig rig(5ms);
        rig.s->SetLessWhenStill(less);
        ASSERT_FALSE(rig.s->Start(0));
        TcpPeer peer("127.0.0.1", rig.port());
        ASSERT_TRUE(peer.readFrame());
        rig.still = true;
        readFor(peer, 200ms);  // whatever was made before the screen stood still
        const int after0 = rig.afterFrames;
        const auto seqs = readFor(peer, 2500ms);
        const int afterFrames = rig.afterFrames - after0;
        ASSERT_FALSE(seqs.empty()) << "a still screen still shows a live stream";
        EXPECT_TRUE(std::all_of(seqs.begin(), seqs.end(), [&](uint64_t q) { return q == seqs.front(); }));
        if (less) {
            EXPECT_LE(seqs.size(), 4u);
            EXPECT_LE(afterFrames, 4) << "the adaptation hears of the frames that went out only";
        } else {
            EXPECT_GE(seqs.size(), 20u);
        }
        const auto joined = std::chrono::steady_clock::now();
        TcpPeer late("127.0.0.1", rig.port());
        auto first = late.readFrame();
        ASSERT_TRUE(first);
        EXPECT_EQ(seqOf(*first), seqs.front());
        EXPECT_LT(std::chrono::steady_clock::now() - joined, Sender::kStillResend) << "not held until the next repeat";
        rig.still = false;
        EXPECT_TRUE(waitUntil([&] {
            auto f = peer.readFrame(100ms);
            return f && seqOf(*f) > seqs.front();
        })) << "a change goes out at once";
    }
}

// With a wait for change installed, a still screen is not captured every
// tick: the capture task sleeps in the wait, captures again as soon as it
// returns, and Stop wakes it through the stop signal.
TEST(Sender, AStillScreenSleepsInTheWaitForChangeUntilAChangeOrStop) {
    Rig rig(5ms);
    rig.s->SetLessWhenStill(true);
    std::mutex m;
    std::condition_variable cv;
    bool changed = false;
    std::atomic<int> waits{0};
    std::atomic<bool> untilAhead{true};
    rig.s->WaitForChange = [&](sharing::Clock::time_point until, const sharing::StopSignal& stop) {
        ++waits;
        if (until <= sharing::Clock::now()) untilAhead = false;
        const auto reg = stop.whenGiven([&] {
            std::lock_guard lk(m);
            cv.notify_all();
        });
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return changed || stop.given(); });
        changed = false;
    };
    ASSERT_FALSE(rig.s->Start(0));
    TcpPeer peer("127.0.0.1", rig.port());
    auto first = peer.readFrame();
    ASSERT_TRUE(first);
    rig.still = true;
    ASSERT_TRUE(waitUntil([&] { return waits.load() >= 1; }));
    const uint64_t asleep = rig.captures.load();
    const auto seen = readFor(peer, 300ms);
    EXPECT_EQ(rig.captures.load(), asleep) << "no capture while the wait lasts";
    EXPECT_TRUE(untilAhead.load()) << "the wait is told when the repeat is due";

    rig.still = false;
    {
        std::lock_guard lk(m);
        changed = true;
    }
    cv.notify_all();
    const uint64_t before = seen.empty() ? seqOf(*first) : seen.back();
    EXPECT_TRUE(waitUntil([&] {
        auto f = peer.readFrame(100ms);
        return f && seqOf(*f) > before;
    })) << "the change goes out once the wait returns";

    rig.still = true;
    ASSERT_TRUE(waitUntil([&] { return waits.load() >= 2; }));
    rig.s->Stop();
    EXPECT_TRUE(rig.s->WaitForTasks(sharing::Clock::now() + 30s)) << "Stop ends the wait";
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
TEST(Sender, AShortageOfDescriptorsPausesAcceptingUntilItPasses) {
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
    std::vector<std::unique_ptr<TcpPeer>> flood;
    {
        // One descriptor left: the flood's first client takes it, and the
        // Sender cannot take a single connection more.
        testsupport::DescriptorSqueeze squeeze(1);
        ASSERT_TRUE(squeeze.ok());
        for (int i = 0; i < 20; ++i) flood.push_back(std::make_unique<TcpPeer>("127.0.0.1", rig.port()));
        const bool reported = waitUntil([&] { return !rig.errorsSeen().empty(); });
        // Connected clients keep receiving meanwhile.
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(peer.readFrame());
        squeeze.release();
        ASSERT_TRUE(reported);
    }
    EXPECT_EQ(rig.errorsSeen(), std::vector<std::string>{"Too many open files"});
    flood.clear();
    // Accepting goes on by itself once descriptors are free again.
    TcpPeer later("127.0.0.1", rig.port());
    EXPECT_TRUE(later.readFrame());
    EXPECT_TRUE(waitUntil([&] { return rig.resumedSeen() == std::vector<std::string>{"Too many open files"}; }));
    EXPECT_EQ(rig.errorsSeen().size(), 1u) << "one report for the whole shortage";
}
#endif

// Faults other than a shortage still end accepting, as before: covered by
// the listener tests (a closed listener's accept fails at once).

TEST(Sender, FramesOnAConnectionAreWholeAndStrictlyNewerWhileClientsJoin) {
    Rig rig(2ms);
    rig.payloadSize = 256 * 1024;
    ASSERT_FALSE(rig.s->Start(0));
    TcpPeer anchor("127.0.0.1", rig.port());
    ASSERT_TRUE(anchor.readFrame());
    for (int i = 0; i < 20; ++i) {
        TcpPeer p("127.0.0.1", rig.port());
        uint64_t prev = 0;
        for (int k = 0; k < 3; ++k) {
            auto f = p.readFrame();
            ASSERT_TRUE(f);
            ASSERT_EQ(f->size(), 256u * 1024u);
            ASSERT_TRUE(intact(*f));
            ASSERT_GT(seqOf(*f), prev) << "a frame older than one already written";
            prev = seqOf(*f);
        }
        anchor.readFrame(100ms);
    }
}

// A room: receivers that never read (a laptop whose lid closed) and
// receivers on a slow link beside a healthy one.
TEST(Sender, IdleAndSlowReceiversCostOnlyThemselves) {
    Rig rig(10ms);  // up to 100 frames a second: room to spare on a slow machine
    rig.payloadSize = 16 * 1024;
    ASSERT_FALSE(rig.s->Start(0));
    std::vector<std::unique_ptr<TcpPeer>> idle;
    for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<TcpPeer>("127.0.0.1", rig.port(), 4096));
    struct Slow {
        std::unique_ptr<TcpPeer> peer;
        std::vector<uint64_t> seqs;
        bool whole = true;
        std::thread reader;
    };
    std::atomic<bool> done{false};
    std::vector<Slow> slow(3);
    for (auto& s : slow) {
        s.peer = std::make_unique<TcpPeer>("127.0.0.1", rig.port(), 4096);
        s.peer->limitRate(80 * 1024);
        s.reader = std::thread([&s, &done] {
            while (!done)
                if (auto f = s.peer->readFrame(5s)) {
                    s.whole = s.whole && f->size() == 16u * 1024u && intact(*f);
                    s.seqs.push_back(seqOf(*f));
                }
        });
    }
    TcpPeer healthy("127.0.0.1", rig.port());
    ASSERT_TRUE(waitUntil([&] { return rig.s->ClientCount() == 24; }));

    // Counted from the start, while the idle ones are filling up and then
    // stalled: nothing they do may hold the healthy receiver back.
    int frames = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 2s) {
        ASSERT_TRUE(healthy.readFrame(2s));
        ++frames;
    }
    EXPECT_GE(frames, 50) << "at least 25 frames a second";

    // The idle ones are dropped once a frame has waited out its deadline;
    // the slow ones and the healthy one (still reading) stay.
    std::thread drain([&] {
        while (!done) healthy.readFrame(500ms);
    });
    EXPECT_TRUE(waitUntil([&] { return rig.s->ClientCount() == 4; }, 30s)) << rig.s->ClientCount();
    for (auto& p : idle) EXPECT_TRUE(p->waitClosed());
    done = true;
    drain.join();
    for (auto& s : slow) {
        s.reader.join();
        EXPECT_TRUE(s.whole);
        EXPECT_GE(s.seqs.size(), 2u);
        EXPECT_TRUE(std::is_sorted(s.seqs.begin(), s.seqs.end(), std::less_equal<>()))
            << "frames in order, none twice";
    }
    EXPECT_TRUE(rig.errorsSeen().empty()) << "a dropped client is not an error";
}

TEST(Sender, ANewcomerIsNotHeldUpByReceiversThatNeverRead) {
    Rig rig(10ms);
    rig.payloadSize = 2 * 1024 * 1024;  // far more than a stalled connection's buffers take
    ASSERT_FALSE(rig.s->Start(0));
    TcpPeer anchor("127.0.0.1", rig.port());
    ASSERT_TRUE(anchor.readFrame());
    rig.failCapture = true;  // from here on only the last frame is written
    const uint64_t at = rig.captures.load();
    ASSERT_TRUE(waitUntil([&] { return rig.captures.load() >= at + 2; }));
    std::vector<std::unique_ptr<TcpPeer>> idle;
    for (int i = 0; i < 5; ++i) idle.push_back(std::make_unique<TcpPeer>("127.0.0.1", rig.port(), 4096));
    ASSERT_TRUE(waitUntil([&] { return rig.s->ClientCount() == 6; }));
    TcpPeer newcomer("127.0.0.1", rig.port());
    // Each stalled connection could hold a shared writer for 2 s: five of
    // them, 10 s.
    auto f = newcomer.readFrame(5s);
    ASSERT_TRUE(f);
    EXPECT_TRUE(intact(*f));
}

TEST(Sender, ReceiversBeyondTheCapAreTurnedAwayAtOnce) {
#ifndef _WIN32
    // Both ends of every connection live in this process.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    const rlimit old = lim;
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &lim);
    struct Restore {
        rlimit r;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &r); }
    } restore{old};
    if (lim.rlim_cur < 2 * Sender::kMaxClients + 64) GTEST_SKIP() << "the descriptor limit is too low for the test";
#endif
    Rig rig(1h);
    ASSERT_FALSE(rig.s->Start(0));
    std::vector<std::unique_ptr<TcpPeer>> peers;
    for (size_t i = 0; i < Sender::kMaxClients; ++i) {
        peers.push_back(std::make_unique<TcpPeer>("127.0.0.1", rig.port()));
        ASSERT_TRUE(peers.back()->ok());
    }
    ASSERT_TRUE(waitUntil([&] { return rig.s->ClientCount() == int64_t(Sender::kMaxClients); }, 60s))
        << rig.s->ClientCount() << " clients; errors: " << (rig.errorsSeen().empty() ? "" : rig.errorsSeen().front());
    TcpPeer extra("127.0.0.1", rig.port());
    EXPECT_TRUE(extra.waitClosed());
    EXPECT_EQ(rig.s->ClientCount(), int64_t(Sender::kMaxClients));
    EXPECT_EQ(rig.countsSeen().back(), int64_t(Sender::kMaxClients));
}

TEST(Sender, StopReleasesThePort) {
    Rig rig;
    ASSERT_FALSE(rig.s->Start(0));
    const int port = rig.port();
    rig.s->Stop();
    // Another program binds it without asking to reuse the address.
    EXPECT_TRUE(waitUntil([&] {
        int p = port;
        const auto s = testsupport::raw::listenOn("127.0.0.1", 1, &p);
        testsupport::raw::closeSock(s);
        return s != testsupport::raw::kNoSock;
    }));
    ASSERT_FALSE(rig.s->Start(port));
}

// What the adaptation is told: a receiver stalled alone does not count, a
// link that is slow for every receiver does.
TEST(Sender, BroadcastCostFollowsTheReceiversThatKeepUp) {
    {
        Rig rig(33ms);
        rig.payloadSize = 64 * 1024;
        ASSERT_FALSE(rig.s->Start(0));
        TcpPeer stalled("127.0.0.1", rig.port(), 4096);
        TcpPeer healthy("127.0.0.1", rig.port());
        ASSERT_TRUE(waitUntil([&] { return rig.s->ClientCount() == 2; }));
        // Long enough for the stalled one to fill up; short of its deadline.
        for (int i = 0; i < 30; ++i) ASSERT_TRUE(healthy.readFrame());
        ASSERT_EQ(rig.s->ClientCount(), 2);
        auto costs = rig.costsSeen();
        std::sort(costs.begin(), costs.end());
        EXPECT_LT(costs[costs.size() / 2], 30ms);
    }
    {
        Rig rig(33ms);
        rig.payloadSize = 64 * 1024;
        ASSERT_FALSE(rig.s->Start(0));
        std::vector<std::unique_ptr<TcpPeer>> slow;
        std::atomic<bool> done{false};
        std::vector<std::thread> readers;
        for (int i = 0; i < 2; ++i) {
            slow.push_back(std::make_unique<TcpPeer>("127.0.0.1", rig.port(), 4096));
            slow.back()->limitRate(200 * 1024);
            readers.emplace_back([p = slow.back().get(), &done] {
                while (!done) p->readFrame(5s);
            });
        }
        EXPECT_TRUE(waitUntil([&] {
            auto c = rig.costsSeen();
            return c.size() >= 5 && c.back() > 30ms && c[c.size() - 2] > 30ms;
        }, 30s));
        done = true;
        for (auto& t : readers) t.join();
    }
}

TEST(Sender, StartStopStormWithWritersMidFrameLeavesNothingBehind) {
    std::thread([] {}).join();  // lets a sanitizer runtime start its own helper thread first
    const int fds = testsupport::openDescriptorCount();
    const int threads = testsupport::threadCount();
    {
        Rig rig(1ms);
        rig.payloadSize = 1024 * 1024;
        for (int i = 0; i < 100; ++i) {
            ASSERT_FALSE(rig.s->Start(0));
            TcpPeer p("127.0.0.1", rig.port());
            TcpPeer stalled("127.0.0.1", rig.port(), 4096);
            if (i % 3 == 0) p.readFrame(50ms);
            rig.s->Stop();
            // A connection taken during or after Stop never stays open.
            EXPECT_TRUE(p.waitClosed());
            EXPECT_TRUE(stalled.waitClosed());
        }
    }
    EXPECT_TRUE(waitUntil([&] { return testsupport::threadCount() == threads; }));
    EXPECT_TRUE(waitUntil([&] { return testsupport::openDescriptorCount() == fds; }));
}
}  // namespace
