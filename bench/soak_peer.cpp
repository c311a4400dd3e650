// The processes of the soak run (scripts/soak.sh), each one role:
//
//   soak_peer send --port P --seconds S --hostile-at A --hostile-for B
//     The real App sending 中 from a private 1920x1080 Xvfb showing the
//     desktop picture, for S seconds; from A to A+B seconds the App stops
//     and a hostile sender takes the port instead (a 16-MiB frame trickled
//     a byte a second, garbage, a length of 0, progressive and oversized
//     JPEGs in good frames), then the App sends again.
//   soak_peer recv --port P
//     The real App receiving from 127.0.0.1:P, with a stand-in render loop
//     taking the newest picture every 33 ms. Runs until killed.
//   soak_peer raw --port P [--rate BYTES_PER_SECOND] [--idle]
//     A plain reader of frames, limited to a rate, or one that never reads
//     (reconnecting every 10 s). Runs until killed.
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "bench_screen.h"
#include "capture/jpeg.h"
#include "picture_oracle.h"
#include "raw_socket.h"
#include "core/stop_signal.h"
#include "stand_in_sender.h"
#include "tcp_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool sendAll(testsupport::raw::Sock s, const std::vector<uint8_t>& b) {
    size_t done = 0;
    while (done < b.size()) {
        const long n = testsupport::raw::sendSome(s, b.data() + done, b.size() - done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

std::vector<uint8_t> framed(const std::vector<uint8_t>& payload) {
    auto f = testsupport::frameHeader(uint32_t(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// One hostile connection, by `kind`, until `until`.
void hostile(testsupport::raw::Sock s, int kind, Clock::time_point until) {
    const auto good = *testsupport::encodePicture(pc_client::Picture::blank(320, 240), 70).value;
    std::vector<uint8_t> huge = good;  // the same bytes declaring 8192x8192
    for (size_t i = 2; i + 9 < huge.size(); ++i)
        if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
            huge[i + 5] = 0x20, huge[i + 6] = 0, huge[i + 7] = 0x20, huge[i + 8] = 0;
            break;
        }
    std::vector<uint8_t> progressive = good;  // SOF2 in place of SOF0
    for (size_t i = 2; i + 1 < progressive.size(); ++i)
        if (progressive[i] == 0xFF && progressive[i + 1] == 0xC0) {
            progressive[i + 1] = 0xC2;
            break;
        }
    switch (kind % 4) {
    case 0:  // announces 16 MiB, then a byte a second
        if (!sendAll(s, testsupport::frameHeader(16u << 20))) break;
        while (Clock::now() < until && sendAll(s, {0x42})) std::this_thread::sleep_for(1s);
        break;
    case 1: {  // garbage
        std::vector<uint8_t> g(4096);
        for (size_t i = 0; i < g.size(); ++i) g[i] = uint8_t(i * 131 + 7);
        sendAll(s, g);
        break;
    }
    case 2:  // a length of 0
        sendAll(s, {0, 0, 0, 0});
        break;
    default:  // well-framed pictures the decoder must refuse, 30 a second
        while (Clock::now() < until && sendAll(s, framed(huge)) && sendAll(s, framed(progressive)))
            std::this_thread::sleep_for(33ms);
    }
    std::this_thread::sleep_for(200ms);
    testsupport::raw::closeSock(s);
}

void hostilePhase(int port, Clock::time_point until) {
    int p = port;
    testsupport::raw::Sock ln = testsupport::raw::kNoSock;
    // The App's listener is gone at once, but the connections its Stop
    // closed hold the port in TIME_WAIT against a bind without address
    // reuse for up to a minute.
    while (ln == testsupport::raw::kNoSock && Clock::now() < until) {
        ln = testsupport::raw::listenOn("::", 64, &p);
        if (ln == testsupport::raw::kNoSock) std::this_thread::sleep_for(100ms);
    }
    std::vector<std::thread> conns;
    for (int kind = 0; Clock::now() < until;) {
        if (!testsupport::raw::waitReadable(ln, 200)) continue;
        const auto s = testsupport::raw::acceptOne(ln);
        if (s != testsupport::raw::kNoSock) conns.emplace_back(hostile, s, kind++, until);
    }
    testsupport::raw::closeSock(ln);
    for (auto& t : conns) t.join();
}

int send(int port, double seconds, double hostileAt, double hostileFor) {
    bench::DesktopScreen desktop;
    auto app = pc_client::NewApp();
    const auto t0 = Clock::now();
    auto at = [&](double s) { return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    std::printf("%s\n", app->StartSend(port, "中", false).c_str());
    std::fflush(stdout);
    std::this_thread::sleep_until(at(hostileAt));
    app->StopSend();
    hostilePhase(port, at(hostileAt + hostileFor));
    // The hostile side's closed connections keep the port in TIME_WAIT for
    // up to a minute (it binds without address reuse).
    for (int i = 0; i < 900; ++i) {
        const auto r = app->StartSend(port, "中", false);
        if (r.rfind("正在发送", 0) == 0) break;
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_until(at(seconds));
    app->StopSend();
    app->sender()->WaitForTasks(Clock::now() + 3s);
    desktop.xvfb->stop();
    std::fflush(stdout);
    std::_Exit(0);
}

int recv(int port) {
    auto app = pc_client::NewApp();
    app->StartRecv("127.0.0.1", port, 6);
    for (;;) {
        app->popLatest();
        std::this_thread::sleep_for(33ms);
    }
}

int raw(int port, size_t rate, bool idle) {
    for (;;) {
        testsupport::TcpPeer peer("127.0.0.1", port, idle ? 4096 : 0);
        if (idle) {
            std::this_thread::sleep_for(10s);
            continue;
        }
        peer.limitRate(rate);
        while (peer.readFrame(10s)) {
        }
        std::this_thread::sleep_for(1s);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    int port = 5001;
    double seconds = 1800, hostileAt = 1200, hostileFor = 120;
    size_t rate = 0;
    bool idle = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--idle") idle = true;
        if (i + 1 >= argc) continue;
        if (a == "--port") port = std::stoi(argv[i + 1]);
        if (a == "--seconds") seconds = std::stod(argv[i + 1]);
        if (a == "--hostile-at") hostileAt = std::stod(argv[i + 1]);
        if (a == "--hostile-for") hostileFor = std::stod(argv[i + 1]);
        if (a == "--rate") rate = std::stoul(argv[i + 1]);
    }
    if (mode == "send") return send(port, seconds, hostileAt, hostileFor);
    if (mode == "recv") return recv(port);
    if (mode == "raw") return raw(port, rate, idle);
    std::fprintf(stderr, "usage: soak_peer send|recv|raw --port P ...\n");
    return 2;
}
