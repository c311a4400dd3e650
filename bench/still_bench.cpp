// What sending costs as the screen changes more or less, measured from
// outside on the real program against ffmpeg doing the same job, on a
// private 1920x1080 Xvfb showing the desktop picture.
//
//   still_bench [--rounds R] [--scenes still,small,full] [--top] [--classroom] [--threads]
//
// Scenes: still (nothing moves), small (a 32x32 patch in a corner changing
// colour 50 times a second), full (the desktop picture scrolling sideways
// over the whole screen 50 times a second). The X server's background (the
// scene drawing, nothing grabbing) is measured for 3 s before and after each
// side of each round; each side takes off the mean of the two around it.
// Rounds alternating:
//   ours: the program (its own main in a child process) with its window;
//     开始发送 is clicked at 中, one loopback receiver reads 300 frames (on
//     a still screen: a 10-s window, counted per 33-ms interval); CPU of
//     the program plus the X server's, per frame.
//   ffmpeg: x11grab -> scale 800 neighbour -> mjpeg q 7 -> TCP to a reader
//     here; marginal cost per frame: (cost of 300 frames - cost of 1) / 299.
// CPU of the program and the X server is read per thread from /proc
// (schedstat, in nanoseconds), ffmpeg's from its rusage when it exits.
// With --top, also the frame rate at 超清 with the program pinned to one core
// while the whole screen moves 100 times a second. With --classroom, the
// bytes 50 receivers of a still screen get in 30 s with the still-screen
// saving on and off.
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_screen.h"
#include "proc_stats.h"
#include "program.h"
#include "raw_socket.h"
#include "tcp_peer.h"
#include "x_input.h"
// Last: Xlib's macros and its own `Picture` type.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "bench_scene.h"

extern char** environ;
using Clock = std::chrono::steady_clock;
using bench::Animator;
using bench::nameOf;
using bench::Scene;

namespace {

bool gThreads = false;  // --threads: each thread's share of the program's CPU

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Box {
    int x, y, w, h;
};

// The program in a child process; tells where its send button is and, when
// asked, picks a preset before anyone clicks.
struct Program {
    pid_t pid = -1;
    Box send{};

    explicit Program(const char* preset, int pinCpu, bool lessWhenStill = true) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            ::close(fds[0]);
            if (pinCpu >= 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(pinCpu, &set);
                sched_setaffinity(0, sizeof set, &set);
            }
            const int fd = fds[1];
            const std::string q = preset;
            const int rc = pc_client::runProgram([fd, q, lessWhenStill](pc_client::ProgramParts& p) {
                p.controls->quality->setSelected(q);
                p.controls->lessWhenStill->setChecked(lessWhenStill);
                std::thread([p, fd]() mutable {
                    for (bool done = false; !done;) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        p.uiThread->post([&done, p, fd]() mutable {
                            const ui::Box b = p.controls->sendBtn->lastBox();
                            if (b.w <= 0 || done) return;
                            int x, y;
                            p.window->screenPosition(x, y);
                            const Box out{x + int(b.x), y + int(b.y), int(b.w), int(b.h)};
                            if (write(fd, &out, sizeof out) == sizeof out) done = true;
                        });
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                }).detach();
            });
            std::_Exit(rc);
        }
        ::close(fds[1]);
        if (read(fds[0], &send, sizeof send) != sizeof send) send = Box{};
        ::close(fds[0]);
    }
    void close(testsupport::XInput& in) {
        in.askToClose(in.findWindowOfPid(pid));
        int st;
        waitpid(pid, &st, 0);
    }
};

// Clicks 开始发送 and connects a receiver to the program's port (5001); a
// click that comes before the window takes input is clicked again. The
// connection may have failed after 10 s (ok() tells).
std::unique_ptr<testsupport::TcpPeer> clickSendAndConnect(const Program& prog, testsupport::XInput& input) {
    std::unique_ptr<testsupport::TcpPeer> conn;
    for (int i = 0; i < 100 && !(conn && conn->ok()); ++i) {
        if (i % 20 == 0) input.click(prog.send.x + prog.send.w / 2, prog.send.y + prog.send.h / 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        conn = std::make_unique<testsupport::TcpPeer>("127.0.0.1", 5001);
    }
    return conn;
}

struct Figure {
    double cpuMs = 0;  // per frame (per 33-ms interval on a still screen)
    double ownMs = 0, xMs = 0;  // the program's part and the X server's
    double fps = 0, kbPerSecond = 0;
    double xSeconds = 0, wall = 0, units = 0;  // the X server's whole CPU, over `wall`, for `units`

    // The figures with the X server's background `bg` taken off.
    void takeOff(double bg) {
        const double x = xSeconds - bg * wall;
        xMs = units > 0 ? x * 1000 / units : 0;
        cpuMs = ownMs + xMs;
    }
};

// X server CPU seconds a second with the scene drawing and nothing grabbing.
double background(pid_t xserver, double seconds) {
    const double x0 = bench::cpuSecondsFine(xserver);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return (bench::cpuSecondsFine(xserver) - x0) / secondsSince(t0);
}

// The program with its window open and nothing started, over 10 s: what
// the window alone costs, per 33-ms interval.
Figure windowAlone(pid_t xserver, double bg, testsupport::XInput& input) {
    Program prog("中", -1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double c0 = bench::cpuSecondsFine(prog.pid), x0 = bench::cpuSecondsFine(xserver);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = secondsSince(t0);
    Figure f;
    f.ownMs = (bench::cpuSecondsFine(prog.pid) - c0) * 1000 / (wall / 0.033);
    f.xMs = (bench::cpuSecondsFine(xserver) - x0 - bg * wall) * 1000 / (wall / 0.033);
    f.cpuMs = f.ownMs + f.xMs;
    prog.close(input);
    return f;
}

Figure runOurs(Scene scene, pid_t xserver, double bg, testsupport::XInput& input, const char* preset = "中",
               int pinCpu = -1, double topSeconds = 0) {
    Program prog(preset, pinCpu);
    auto conn = clickSendAndConnect(prog, input);
    testsupport::TcpPeer& peer = *conn;
    Figure f;
    if (!peer.ok() || !peer.readFrame(std::chrono::seconds(10))) {
        std::fprintf(stderr, "the program sent nothing (%s)\n", peer.ok() ? "connected" : "no connection");
        prog.close(input);
        return f;
    }
    // Settle: a few frames, or a second of a still screen.
    const auto settle = Clock::now();
    while (secondsSince(settle) < 1.0) peer.readFrame(std::chrono::milliseconds(200));
    const auto threads0 = bench::threadsOf(prog.pid);
    const double c0 = bench::cpuSecondsFine(prog.pid), x0 = bench::cpuSecondsFine(xserver);
    const auto t0 = Clock::now();
    long frames = 0, bytes = 0;
    const bool byTime = scene == Scene::Still || topSeconds > 0;
    const double window = topSeconds > 0 ? topSeconds : 10.0;
    while (byTime ? secondsSince(t0) < window : frames < 300) {
        if (auto fr = peer.readFrame(std::chrono::milliseconds(200))) {
            ++frames;
            bytes += long(fr->size()) + 4;
        }
        if (!byTime && secondsSince(t0) > 60) break;
    }
    const double wall = secondsSince(t0);
    const double own = bench::cpuSecondsFine(prog.pid) - c0;
    f.xSeconds = bench::cpuSecondsFine(xserver) - x0;
    f.wall = wall;
    f.units = byTime ? wall / 0.033 : double(frames);
    f.ownMs = f.units > 0 ? own * 1000 / f.units : 0;
    f.takeOff(bg);
    f.fps = double(frames) / wall;
    f.kbPerSecond = double(bytes) / 1024 / wall;
    if (gThreads)
        for (const auto& [tid, use] : bench::threadsOf(prog.pid)) {
            const auto was = threads0.find(tid);
            const bench::ThreadUse before = was == threads0.end() ? bench::ThreadUse{} : was->second;
            std::printf("    thread %d: %.2f ms CPU a second, %.1f switches a second\n", tid,
                        (use.cpuSeconds - before.cpuSeconds) * 1000 / wall, double(use.switches - before.switches) / wall);
        }
    peer.close();
    prog.close(input);
    return f;
}

// ffmpeg's whole cost for `frames` frames: its own CPU plus the X server's,
// and how long it ran.
struct Cost {
    double seconds = 0, wall = 0;
    double less(double bg) const { return seconds - bg * wall; }
};
Cost ffmpegCost(int frames, const std::string& display, pid_t xserver) {
    int port = 0;
    const testsupport::raw::Sock ln = testsupport::raw::listenOn("127.0.0.1", 1, &port);
    std::thread reader([ln] {
        const testsupport::raw::Sock s = testsupport::raw::acceptOne(ln);
        std::vector<char> buf(1 << 16);
        while (testsupport::raw::recvSome(s, buf.data(), buf.size()) > 0) {
        }
        testsupport::raw::closeSock(s);
    });
    const std::string out = "tcp://127.0.0.1:" + std::to_string(port);
    const std::string n = std::to_string(frames);
    std::vector<std::string> args = {"ffmpeg", "-loglevel", "error", "-nostdin", "-f", "x11grab", "-draw_mouse", "0",
                                     "-video_size", "1920x1080", "-framerate", "30", "-i", display, "-vf",
                                     "scale=800:-1:flags=neighbor", "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v",
                                     "7", "-fps_mode", "cfr", "-frames:v", n, "-f", "mjpeg", out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const double x0 = bench::cpuSecondsFine(xserver);
    const auto t0 = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot run ffmpeg\n");
        testsupport::raw::closeSock(ln);
        reader.detach();
        return {};
    }
    int st;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    const double wall = secondsSince(t0);
    reader.join();
    testsupport::raw::closeSock(ln);
    const double own = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return {own + bench::cpuSecondsFine(xserver) - x0, wall};
}

// A classroom: `readers` loopback receivers of a still screen for
// `seconds`; the bytes they got, in all.
long classroom(bool lessWhenStill, int readers, double seconds, testsupport::XInput& input) {
    Program prog("中", -1, lessWhenStill);
    auto first = clickSendAndConnect(prog, input);
    std::atomic<long> bytes{0};
    std::atomic<bool> counting{false}, done{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < readers; ++i)
        ts.emplace_back([&, i] {
            auto own = i == 0 ? std::move(first) : std::make_unique<testsupport::TcpPeer>("127.0.0.1", 5001);
            while (!done)
                if (auto f = own->readFrame(std::chrono::milliseconds(200)); f && counting) bytes += long(f->size()) + 4;
        });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    counting = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    counting = false;
    done = true;
    for (auto& t : ts) t.join();
    prog.close(input);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    bool top = false, room = false;
    std::vector<Scene> scenes = {Scene::Still, Scene::Small, Scene::Full};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--top") top = true;
        if (a == "--classroom") room = true;
        if (a == "--threads") gThreads = true;
        if (i + 1 >= argc) continue;
        if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
        if (a == "--scenes") {
            scenes.clear();
            const std::string list = argv[i + 1];
            if (list.find("still") != std::string::npos) scenes.push_back(Scene::Still);
            if (list.find("small") != std::string::npos) scenes.push_back(Scene::Small);
            if (list.find("full") != std::string::npos) scenes.push_back(Scene::Full);
        }
    }
    bench::DesktopScreen desktop;
    testsupport::XInput input;
    const pid_t xserver = desktop.xvfb->pid();
    const std::string display = desktop.xvfb->display();

    for (Scene scene : scenes) {
        Animator anim(scene, desktop.picture);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double bg = background(xserver, 5);
        std::printf("%s: X server background %.1f %% of a core\n", nameOf(scene), bg * 100);
        if (scene == Scene::Still) {
            const Figure w = windowAlone(xserver, bg, input);
            std::printf("  the window open, nothing started: %.3f ms a 33-ms interval (program %.3f + X server %.3f)\n",
                        w.cpuMs, w.ownMs, w.xMs);
        }
        std::vector<double> ours, theirs, ratios;
        double bgBefore = background(xserver, 3);
        for (int r = 0; r < rounds; ++r) {
            // The background drifts with whatever else the machine runs, so
            // each side takes the mean of the backgrounds just before and
            // just after it.
            Figure f = runOurs(scene, xserver, 0, input);
            const double bgMid = background(xserver, 3);
            const double bgOurs = (bgBefore + bgMid) / 2;
            f.takeOff(bgOurs);
            const Cost one = ffmpegCost(1, display, xserver), many = ffmpegCost(300, display, xserver);
            const double bgEnd = background(xserver, 3);
            const double bgTheirs = (bgMid + bgEnd) / 2;
            bgBefore = bgEnd;
            const double ff = (many.less(bgTheirs) - one.less(bgTheirs)) * 1000 / 299;
            ours.push_back(f.cpuMs);
            theirs.push_back(ff);
            ratios.push_back(ff > 0 ? f.cpuMs / ff : 0);
            std::printf("  round %d: ours %.3f ms a %s (program %.3f + X server %.3f), %.1f frames/s on the wire, "
                        "%.0f KB/s; ffmpeg %.2f ms a frame; ratio %.3f (X server background %.1f / %.1f %%)\n",
                        r + 1, f.cpuMs, scene == Scene::Still ? "33-ms interval" : "frame", f.ownMs, f.xMs, f.fps,
                        f.kbPerSecond, ff, ratios.back(), bgOurs * 100, bgTheirs * 100);
            std::fflush(stdout);
        }
        std::printf("  median: ours %.3f ms, ffmpeg %.2f ms, ratio %.3f\n", median(ours), median(theirs),
                    median(ratios));
        std::fflush(stdout);
    }
    if (room) {
        const long less = classroom(true, 50, 30, input), every = classroom(false, 50, 30, input);
        std::printf("classroom, 50 receivers of a still screen for 30 s: %.1f MB with 画面静止时少发帧, %.1f MB without "
                    "(%.3f of it)\n",
                    double(less) / 1e6, double(every) / 1e6, every ? double(less) / double(every) : 0.0);
    }
    if (top) {
        // Faster than the preset's 16-ms tick, so every tick has a new picture.
        Animator anim(Scene::Full, desktop.picture, std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double bg = background(xserver, 5);
        const Figure f = runOurs(Scene::Full, xserver, bg, input, "超清", 0, 10);
        std::printf("full motion at 超清, program pinned to one core: %.1f fps, %.2f ms a frame\n", f.fps, f.cpuMs);
    }
    desktop.xvfb->stop();
    std::fflush(stdout);
    std::_Exit(0);
}
