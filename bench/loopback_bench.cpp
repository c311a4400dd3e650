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
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "bench_screen.h"
#include "capture/capture.h"
#include "sharing/sender.h"
#include "tcp_peer.h"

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
    auto decodeAndKeep = rx->receiver->OnFrame;
    // The receiver is connected before the first tick, so the n-th frame
    // received is the n-th captured.
    rx->receiver->OnFrame = [&](std::vector<uint8_t> data) {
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
    auto decodeAndKeep = rx->receiver->OnFrame;
    rx->receiver->OnFrame = [&](std::vector<uint8_t> data) {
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

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "latency";
    double seconds = 10;
    int clients = 50;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds") seconds = std::stod(argv[i + 1]);
        if (a == "--clients") clients = std::stoi(argv[i + 1]);
    }
    bench::DesktopScreen desktop;
    const int rc = mode == "fanout" ? fanout(clients, seconds) : latency(seconds);
    // The transport's tasks may still be finishing a frame that refers to
    // this run's state: end the process without unwinding it.
    desktop.xvfb->stop();
    std::fflush(stdout);
    std::_Exit(rc);
}
