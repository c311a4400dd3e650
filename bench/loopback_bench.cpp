// End-to-end figures over loopback on a private 1920x1080 Xvfb showing a
// desktop picture.
//
//   loopback_bench latency [--seconds S]
//     One sender at 800/70 every 33 ms, one receiving App: time from the
//     start of a capture to the decoded picture being in the receive buffer
//     (median, 95th percentile), and the frame rate.
//   loopback_bench fanout [--clients N ...] [--seconds S]
//     One sender at 800/70 every 33 ms and N loopback receivers reading its
//     frames, one of them a full receiving App that decodes: frames per
//     second per receiver and the broadcast cost handed to the adaptation
//     (median, 95th percentile).
//   loopback_bench room [--clients N] [--idle K] [--slow S] [--browsers B] [--scene still|small|full]
//                       [--seconds T] [--no-app]
//     A room: one sender at 800/70 every 33 ms; N healthy receivers (one of
//     them a decoding App in the sender's process unless --no-app, the rest
//     raw readers in a second process), K connections that never read (each
//     replaced by a new one every 3 s) and S readers at 80 KB/s, all
//     in that second process, and B web browsers (page, then the multipart
//     stream) on the browser port; the screen still (the default) or one of
//     the moving scenes. Prints the healthy receivers' frame rate and
//     latency from the start of the capture (median, 95th percentile), the
//     browsers' frame rate and time from opening the page to the first
//     whole picture, the sender process's CPU per frame plus the X server's,
//     its memory, and the kernel's TCP memory.
//   loopback_bench browsers [--browsers B] [--pairs N] [--seconds S] [--scene ...] [--browsers-one-thread]
//     What browsers cost the sender: one sender with one raw TCP receiver
//     the whole time, phases alternating between that alone and that with
//     B browser viewers (10 by default); the sender's CPU per frame in each
//     phase and the ratio pair by pair. The viewers read on a thread each,
//     or with --browsers-one-thread all on one thread polling them.
//   loopback_bench readers --port P --healthy H --idle K --slow S --browsers B --browser-port Q --seconds T
//     The second process of `room`.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "bench_screen.h"
#include "browser_peer.h"
#include "proc_stats.h"
#include "capture/capture.h"
#include "sharing/sender.h"
#include "tcp_peer.h"
// Last: Xlib's macros.
#include "bench_scene.h"

namespace {

using Clock = std::chrono::steady_clock;
using ms = std::chrono::duration<double, std::milli>;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// A sender like the App's, stamping the start of every capture.
struct StampedSender {
    std::mutex mu;
    std::deque<Clock::time_point> starts;
    std::vector<double> costs;
    std::shared_ptr<sharing::Sender> s;
    StampedSender() {
        s = sharing::NewSender([this] {
            {
                std::lock_guard lk(mu);
                starts.push_back(Clock::now());
            }
            return pc_client::captureScreenJpeg(800, 70);
        });
        s->SetFrameInterval(std::chrono::milliseconds(33));
        s->OnAfterFrame = [this](std::chrono::nanoseconds c) {
            std::lock_guard lk(mu);
            costs.push_back(ms(c).count());
        };
    }
};

int latency(double seconds) {
    StampedSender tx;
    if (auto err = tx.s->Start(0)) return std::fprintf(stderr, "%s\n", err->text.c_str()), 1;
    auto rx = pc_client::NewApp();
    std::mutex mu;
    std::vector<double> lat;
    long frames = 0;
    std::atomic<bool> measuring{false};
    auto decodeAndKeep = rx->receiver()->OnFrame;
    // The receiver is connected before the first tick, so the n-th frame
    // received is the n-th captured.
    rx->receiver()->OnFrame = [&](std::vector<uint8_t> data) {
        decodeAndKeep(std::move(data));
        const auto now = Clock::now();
        std::lock_guard lk(mu);
        Clock::time_point start;
        {
            std::lock_guard lk2(tx.mu);
            if (tx.starts.empty()) return;
            start = tx.starts.front();
            tx.starts.pop_front();
        }
        if (measuring) {
            lat.push_back(ms(now - start).count());
            ++frames;
        }
    };
    rx->StartRecv("127.0.0.1", tx.s->ListenPort(), 6);
    std::atomic<bool> done{false};
    std::thread drain([&] {  // stands in for the render loop
        while (!done) {
            rx->popLatest();
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    measuring = true;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measuring = false;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> copy;
    {
        std::lock_guard lk(mu);
        copy = lat;
    }
    done = true;
    drain.join();
    tx.s->Stop();
    rx->StopRecv();
    std::printf("latency capture start -> picture in receive buffer, 800/70 every 33 ms: %zu frames in %.1f s = %.1f fps; "
                "median %.2f ms, 95th percentile %.2f ms, max %.2f ms\n",
                copy.size(), secs, double(copy.size()) / secs, percentile(copy, 0.5), percentile(copy, 0.95),
                percentile(copy, 1.0));
    return 0;
}

int fanout(int clients, double seconds) {
    StampedSender tx;
    if (auto err = tx.s->Start(0)) return std::fprintf(stderr, "%s\n", err->text.c_str()), 1;
    const int port = tx.s->ListenPort();
    auto rx = pc_client::NewApp();
    std::atomic<long> appFrames{0};
    auto decodeAndKeep = rx->receiver()->OnFrame;
    rx->receiver()->OnFrame = [&](std::vector<uint8_t> data) {
        decodeAndKeep(std::move(data));
        rx->popLatest();
        ++appFrames;
    };
    rx->StartRecv("127.0.0.1", port, 6);
    std::atomic<bool> done{false};
    std::vector<std::atomic<long>> counts(static_cast<size_t>(clients - 1));
    std::vector<std::thread> readers;
    for (int i = 0; i < clients - 1; ++i)
        readers.emplace_back([&, i] {
            testsupport::TcpPeer peer("127.0.0.1", port);
            while (!done)
                if (peer.readFrame(std::chrono::seconds(2))) ++counts[size_t(i)];
        });
    while (tx.s->ClientCount() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    {
        std::lock_guard lk(tx.mu);
        tx.costs.clear();
    }
    std::vector<long> c0;
    for (auto& c : counts) c0.push_back(c);
    const long a0 = appFrames;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> fps;
    for (size_t i = 0; i < counts.size(); ++i) fps.push_back(double(counts[i] - c0[i]) / secs);
    const double appFps = double(appFrames - a0) / secs;
    std::vector<double> costs;
    {
        std::lock_guard lk(tx.mu);
        costs = tx.costs;
    }
    std::printf("fan-out to %d receivers, 800/70 every 33 ms: sender %.1f fps; per raw receiver fps min %.1f median %.1f; "
                "decoding App %.1f fps; broadcast cost median %.2f ms, 95th percentile %.2f ms, max %.2f ms\n",
                clients, double(costs.size()) / secs, percentile(fps, 0), percentile(fps, 0.5), appFps,
                percentile(costs, 0.5), percentile(costs, 0.95), percentile(costs, 1.0));
    done = true;
    tx.s->Stop();
    for (auto& r : readers) r.join();
    return 0;
}


// Capture start times travel inside the frame, in a JPEG comment right
// after SOI, so another process can tell each frame's age (the monotonic
// clock is the same for every process of the machine).
sharing::FrameBytes stamped(const sharing::FrameBytes& jpeg, Clock::time_point start) {
    const auto ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
    auto out = std::make_shared<std::vector<uint8_t>>(jpeg->size() + 12);
    uint8_t* p = out->data();
    const uint8_t com[6] = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x0A};
    std::copy(com, com + 6, p);
    for (int i = 0; i < 8; ++i) p[6 + i] = uint8_t(ns >> (8 * (7 - i)));
    std::copy(jpeg->begin() + 2, jpeg->end(), p + 14);
    return out;
}

double ageMs(const std::vector<uint8_t>& frame, Clock::time_point now) {
    if (frame.size() < 14 || frame[2] != 0xFF || frame[3] != 0xFE) return -1;
    uint64_t ns = 0;
    for (int i = 0; i < 8; ++i) ns = (ns << 8) | frame[6 + size_t(i)];
    return ms(now - Clock::time_point(std::chrono::nanoseconds(ns))).count();
}

long sockstatTcpMemKb() {
    std::ifstream f("/proc/net/sockstat");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("TCP:", 0) == 0) {
            auto at = line.find(" mem ");
            if (at != std::string::npos) return std::stol(line.substr(at + 5)) * (sysconf(_SC_PAGESIZE) / 1024);
        }
    return -1;
}

// Counts the whole parts of a multipart stream fed to it in pieces, from
// just after a boundary line on.
struct PartCounter {
    std::string buf;
    long parts = 0;
    void feed(const char* p, size_t n) {
        buf.append(p, n);
        static const std::string lenKey = "Content-Length: ", tail = "\r\n--frame\r\n";
        size_t at = 0;
        for (;;) {
            const size_t end = buf.find("\r\n\r\n", at);
            if (end == std::string::npos) break;
            const size_t k = buf.find(lenKey, at);
            if (k == std::string::npos || k > end) break;
            const size_t need = end + 4 + std::stoul(buf.substr(k + lenKey.size(), 12)) + tail.size();
            if (buf.size() < need) break;
            at = need;
            ++parts;
        }
        buf.erase(0, at);
    }
};

// The second process of a room: healthy readers, idle connections and slow
// readers; measures the healthy ones over `seconds` after a 2-s settling.
int readers(int port, int healthy, int idle, int slow, int browsers, bool browsersOneThread, int browserPort,
            double seconds) {
    std::atomic<bool> done{false}, measuring{false};
    std::mutex mu;
    std::vector<double> ages;
    std::vector<std::atomic<long>> counts(size_t(std::max(healthy, 1)));
    std::vector<std::thread> ts;
    for (int i = 0; i < healthy; ++i)
        ts.emplace_back([&, i] {
            testsupport::TcpPeer peer("127.0.0.1", port);
            std::vector<double> mine;
            while (!done)
                if (auto f = peer.readFrame(std::chrono::seconds(2)); f && measuring) {
                    ++counts[size_t(i)];
                    mine.push_back(ageMs(*f, Clock::now()));
                }
            std::lock_guard lk(mu);
            ages.insert(ages.end(), mine.begin(), mine.end());
        });
    std::atomic<long> idleDrops{0};
    for (int i = 0; i < idle; ++i)
        ts.emplace_back([&] {
            // Never reads; a new connection in its place every 3 s, so K
            // stalled connections are there all the time.
            while (!done) {
                testsupport::TcpPeer peer("127.0.0.1", port, 4096);
                for (int t = 0; t < 30 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                ++idleDrops;
            }
        });
    std::vector<std::atomic<long>> slowCounts(size_t(std::max(slow, 1)));
    for (int i = 0; i < slow; ++i)
        ts.emplace_back([&, i] {
            testsupport::TcpPeer peer("127.0.0.1", port, 4096);
            peer.limitRate(80 * 1024);
            while (!done)
                if (peer.readFrame(std::chrono::seconds(5)) && measuring) ++slowCounts[size_t(i)];
        });
    std::vector<std::atomic<long>> browserCounts(size_t(std::max(browsers, 1)));
    std::vector<double> firstMs;
    // As a browser opens the viewer: the page, then the stream it names; the
    // time to its first whole picture noted; false on a failure.
    auto openViewer = [&](testsupport::BrowserPeer& stream) {
        const auto open = Clock::now();
        {
            testsupport::BrowserPeer page(browserPort);
            std::string all;
            if (!page.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") || !page.readToEnd(all)) return false;
        }
        if (!stream.openStream() || !stream.part()) return false;
        std::lock_guard lk(mu);
        firstMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - open).count());
        return true;
    };
    if (browsersOneThread && browsers > 0) {
        // All the viewers on one thread polling their sockets, as one
        // network thread serves many connections.
        ts.emplace_back([&] {
            struct Viewer {
                testsupport::raw::Sock fd;
                PartCounter parts;
            };
            std::vector<Viewer> vs;
            for (int i = 0; i < browsers; ++i) {
                testsupport::BrowserPeer stream(browserPort);
                if (!openViewer(stream)) continue;
                std::string rest;
                vs.push_back({stream.release(rest), {}});
                vs.back().parts.feed(rest.data(), rest.size());
            }
            std::vector<pollfd> pfds;
            for (auto& v : vs) pfds.push_back({int(v.fd), POLLIN, 0});
            std::vector<char> buf(1 << 18);
            while (!done) {
                if (poll(pfds.data(), pfds.size(), 100) <= 0) continue;
                for (size_t i = 0; i < vs.size(); ++i) {
                    if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const long got = testsupport::raw::recvSome(vs[i].fd, buf.data(), buf.size());
                    if (got <= 0) {
                        pfds[i].fd = -1;
                        continue;
                    }
                    const long before = vs[i].parts.parts;
                    vs[i].parts.feed(buf.data(), size_t(got));
                    if (measuring) browserCounts[i] += vs[i].parts.parts - before;
                }
            }
            for (auto& v : vs) testsupport::raw::closeSock(v.fd);
        });
    } else {
        for (int i = 0; i < browsers; ++i)
            ts.emplace_back([&, i] {
                testsupport::BrowserPeer stream(browserPort);
                if (!openViewer(stream)) return;
                while (!done)
                    if (stream.part(nullptr, std::chrono::seconds(2)) && measuring) ++browserCounts[size_t(i)];
            });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    measuring = true;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measuring = false;
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    for (auto& t : ts) t.join();
    if (browsers > 0) {
        std::vector<double> bfps;
        for (int i = 0; i < browsers; ++i) bfps.push_back(double(browserCounts[size_t(i)]) / secs);
        std::printf("  browsers: fps min %.1f median %.1f; page opened to first picture median %.0f ms, max %.0f ms\n",
                    percentile(bfps, 0), percentile(bfps, 0.5), percentile(firstMs, 0.5), percentile(firstMs, 1));
    }
    std::vector<double> fps, slowFps;
    for (int i = 0; i < healthy; ++i) fps.push_back(double(counts[size_t(i)]) / secs);
    for (int i = 0; i < slow; ++i) slowFps.push_back(double(slowCounts[size_t(i)]) / secs);
    std::printf("  raw healthy receivers: fps min %.1f median %.1f; latency median %.2f ms, 95th pct %.2f ms; "
                "idle connections made %ld; slow readers fps median %.2f\n",
                percentile(fps, 0), percentile(fps, 0.5), percentile(ages, 0.5), percentile(ages, 0.95),
                idleDrops.load(), percentile(slowFps, 0.5));
    return 0;
}

// What the second process of a room is to be.
struct ReaderSet {
    int port = 0, healthy = 0, idle = 0, slow = 0, browsers = 0, browserPort = 0;
    bool browsersOneThread = false;
    double seconds = 0;
};

// Starts `self` as a room's second process; its pid, or -1.
pid_t spawnReaders(const std::string& self, const ReaderSet& r) {
    std::vector<std::string> args = {self, "readers", "--port", std::to_string(r.port), "--healthy",
                                      std::to_string(r.healthy), "--idle", std::to_string(r.idle), "--slow",
                                      std::to_string(r.slow), "--browsers", std::to_string(r.browsers),
                                      "--browser-port", std::to_string(r.browserPort), "--seconds",
                                      std::to_string(r.seconds)};
    if (r.browsersOneThread) args.push_back("--browsers-one-thread");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return child;
}

int room(int clients, int idle, int slow, int browsers, bool browsersOneThread, double seconds, bool withApp, const std::string& self,
         const bench::DesktopScreen& desktop, bench::Scene scene) {
    const pid_t xserver = desktop.xvfb->pid();
    bench::Animator anim(scene, desktop.picture);
    std::atomic<long> frames{0};
    auto tx = sharing::NewSender([] {
        const auto start = Clock::now();
        auto shot = pc_client::captureScreenJpeg(800, 70);
        if (shot.ok()) shot.value = stamped(shot.value, start);
        return shot;
    });
    tx->SetFrameInterval(std::chrono::milliseconds(33));
    tx->OnAfterFrame = [&](std::chrono::nanoseconds) { ++frames; };
    if (auto err = tx->Start(0)) return std::fprintf(stderr, "%s\n", err->text.c_str()), 1;
    const int port = tx->ListenPort();
    if (browsers > 0)
        if (auto err = tx->StartBrowsers(0)) return std::fprintf(stderr, "%s\n", err->text.c_str()), 1;

    std::shared_ptr<pc_client::App> rx;
    std::mutex mu;
    std::vector<double> ages;
    std::atomic<long> appFrames{0};
    std::atomic<bool> measuring{false};
    if (withApp) {
        rx = pc_client::NewApp();
        auto decodeAndKeep = rx->receiver()->OnFrame;
        rx->receiver()->OnFrame = [&, decodeAndKeep](std::vector<uint8_t> data) {
            const double age0 = ageMs(data, Clock::now());
            decodeAndKeep(std::move(data));
            const bool shown = rx->popLatest() != nullptr;
            if (!measuring || !shown) return;
            ++appFrames;
            std::lock_guard lk(mu);
            ages.push_back(age0);
        };
        rx->StartRecv("127.0.0.1", port, 6);
    }
    const int raw = clients - (withApp ? 1 : 0);
    const pid_t child = spawnReaders(self, {port, raw, idle, slow, browsers, tx->BrowserPort(), browsersOneThread, seconds});
    if (child < 0) return std::fprintf(stderr, "cannot start the readers\n"), 1;
    // The readers measure from 2 s after they start; so does this side.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    measuring = true;
    const long f0 = frames, a0 = appFrames;
    const double cpu0 = bench::cpuSecondsOf(getpid()), x0 = bench::cpuSecondsOf(xserver);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    measuring = false;
    const long nf = frames - f0, na = appFrames - a0;
    const double cpu = bench::cpuSecondsOf(getpid()) - cpu0, xcpu = bench::cpuSecondsOf(xserver) - x0;
    const long rss = bench::rssKb(getpid()), tcpMem = sockstatTcpMemKb();
    const long connected = long(tx->ClientCount());
    std::vector<double> copy;
    {
        std::lock_guard lk(mu);
        copy = ages;
    }
    std::printf("room: %d healthy receivers%s, %d idle, %d slow, %d browsers; sender %.1f fps, %ld connected at the "
                "end\n",
                clients, withApp ? " (one a decoding App)" : "", idle, slow, browsers, double(nf) / secs, connected);
    if (withApp)
        std::printf("  decoding App: %.1f fps; latency capture start -> decoded median %.2f ms, 95th pct %.2f ms\n",
                    double(na) / secs, percentile(copy, 0.5), percentile(copy, 0.95));
    std::printf("  sender process CPU per frame %.2f ms (+ X server %.2f ms)%s; RSS %ld MB; kernel TCP memory %ld MB\n",
                nf ? cpu * 1000 / double(nf) : 0.0, nf ? xcpu * 1000 / double(nf) : 0.0,
                withApp ? ", the App's decoding included" : "", rss / 1024, tcpMem / 1024);
    std::fflush(stdout);
    int status = 0;
    waitpid(child, &status, 0);
    tx->Stop();
    if (rx) rx->StopRecv();
    return 0;
}

// What browsers cost the sender: one sender with one raw TCP receiver (in a
// second process) the whole time; phases alternate between that alone and
// that with B browser viewers (a third process, started for the phase and
// given 2 s to open the page and the stream). The sender's process CPU per
// frame in each phase, read precisely (CLOCK_PROCESS_CPUTIME_ID), pair by
// pair.
int browserCost(int browsers, bool browsersOneThread, int pairs, double seconds, const std::string& self,
                const bench::DesktopScreen& desktop, bench::Scene scene) {
    bench::Animator anim(scene, desktop.picture);
    std::atomic<long> frames{0};
    auto tx = sharing::NewSender([] { return pc_client::captureScreenJpeg(800, 70); });
    tx->SetFrameInterval(std::chrono::milliseconds(33));
    tx->OnAfterFrame = [&](std::chrono::nanoseconds) { ++frames; };
    if (auto err = tx->Start(0)) return std::fprintf(stderr, "%s\n", err->text.c_str()), 1;
    if (auto err = tx->StartBrowsers(0)) return std::fprintf(stderr, "%s\n", err->text.c_str()), 1;
    auto startReaders = [&](int healthy, int viewers, double secs) {
        return spawnReaders(self, {tx->ListenPort(), healthy, 0, 0, viewers, tx->BrowserPort(), browsersOneThread, secs});
    };
    auto cpuNow = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    };
    // CPU per frame over `seconds` from now.
    auto phase = [&] {
        const long f0 = frames;
        const double c0 = cpuNow();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const long nf = frames - f0;
        return nf ? (cpuNow() - c0) * 1000 / double(nf) : 0.0;
    };
    const double total = pairs * (2 * seconds + 4) + 4;
    const pid_t tcp = startReaders(1, 0, total);
    if (tcp < 0) return std::fprintf(stderr, "cannot start the readers\n"), 1;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<double> alone, with, ratios;
    for (int i = 0; i < pairs; ++i) {
        alone.push_back(phase());
        const pid_t b = startReaders(0, browsers, seconds + 1);
        if (b < 0) return std::fprintf(stderr, "cannot start the browsers\n"), 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2300));
        const long connected = long(tx->ClientCount());
        with.push_back(phase());
        ratios.push_back(with.back() / alone.back());
        std::printf("  pair %d: 1 TCP receiver %.3f ms a frame; with %d browsers (%ld receivers) %.3f ms; ratio %.3f\n",
                    i + 1, alone.back(), browsers, connected, with.back(), ratios.back());
        std::fflush(stdout);
        int status = 0;
        waitpid(b, &status, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::printf("browsers (%s): 1 TCP receiver median %.3f ms a frame, with %d browsers %.3f ms; ratio pair by pair "
                "median %.3f (%.3f-%.3f)\n",
                browsersOneThread ? "read on one thread" : "a thread each", percentile(alone, 0.5), browsers,
                percentile(with, 0.5), percentile(ratios, 0.5), percentile(ratios, 0), percentile(ratios, 1));
    std::fflush(stdout);
    int status = 0;
    waitpid(tcp, &status, 0);
    tx->Stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "latency";
    double seconds = 10;
    int clients = 50, idle = 0, slow = 0, port = 0, healthy = 0, browsers = 0, browserPort = 0, pairs = 6;
    bool withApp = true, browsersOneThread = false;
    bench::Scene scene = bench::Scene::Still;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--no-app") withApp = false;
        if (a == "--browsers-one-thread") browsersOneThread = true;
        if (i + 1 >= argc) break;
        if (a == "--seconds") seconds = std::stod(argv[i + 1]);
        if (a == "--clients") clients = std::stoi(argv[i + 1]);
        if (a == "--idle") idle = std::stoi(argv[i + 1]);
        if (a == "--slow") slow = std::stoi(argv[i + 1]);
        if (a == "--port") port = std::stoi(argv[i + 1]);
        if (a == "--healthy") healthy = std::stoi(argv[i + 1]);
        if (a == "--browsers") browsers = std::stoi(argv[i + 1]);
        if (a == "--pairs") pairs = std::stoi(argv[i + 1]);
        if (a == "--browser-port") browserPort = std::stoi(argv[i + 1]);
        if (a == "--scene") {
            const std::string v = argv[i + 1];
            scene = v == "full" ? bench::Scene::Full : v == "small" ? bench::Scene::Small : bench::Scene::Still;
        }
    }
    if (mode == "readers") {
        const int rc = readers(port, healthy, idle, slow, browsers, browsersOneThread, browserPort, seconds);
        std::fflush(stdout);
        std::_Exit(rc);
    }
    bench::DesktopScreen desktop;
    const int rc = mode == "fanout" ? fanout(clients, seconds)
                   : mode == "browsers"
                       ? browserCost(browsers ? browsers : 10, browsersOneThread, pairs, seconds, "/proc/self/exe", desktop, scene)
                   : mode == "room"   ? room(clients, idle, slow, browsers, browsersOneThread, seconds, withApp, "/proc/self/exe", desktop,
                                              scene)
                                    : latency(seconds);
    // The transport's tasks may still be finishing a frame that refers to
    // this run's state: end the process without unwinding it.
    desktop.xvfb->stop();
    std::fflush(stdout);
    std::_Exit(rc);
}
