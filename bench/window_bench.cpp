// The window's costs on a private Xvfb (Mesa's software OpenGL):
//  1. start-up: the real program binary, time from spawn until its window
//     is mapped (5 runs);
//  2. idle: CPU of a viewer process over 10 s with nothing to show;
//  3. streaming: CPU of the same viewer over 10 s while it receives, decodes
//     and shows a 30-fps 800x450 stream from a sender in this process.
// The viewer is the program's own runProgram() in a child process; this
// process drives it with X input like a person would.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_screen.h"
#include "capture/capture.h"
#include "capture/jpeg.h"
#include "picture_oracle.h"
#include "proc_stats.h"
#include "program.h"
#include "sharing/sender.h"
#include "tcp_peer.h"
#include "x_input.h"

extern char** environ;
using Clock = std::chrono::steady_clock;

namespace {



struct Boxes {
    int host[4], port[4], button[4];
};

// Child: the program, reporting where three of its widgets are on screen.
[[noreturn]] void runViewer(int fd) {
    const int rc = pc_client::runProgram([fd](pc_client::ProgramParts& p) {
        std::thread([p, fd]() mutable {
            // Ask the UI thread for the boxes once the first frames are drawn.
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                bool done = false;
                p.uiThread->post([&done, p, fd]() mutable {
                    if (p.controls->recvBtn->lastBox().w <= 0) return;
                    int x, y;
                    p.window->screenPosition(x, y);
                    auto put = [&](const ui::Box& b, int* out) {
                        out[0] = x + int(b.x), out[1] = y + int(b.y), out[2] = int(b.w), out[3] = int(b.h);
                    };
                    Boxes bx;
                    put(p.controls->recvHost->lastBox(), bx.host);
                    put(p.controls->recvPort->lastBox(), bx.port);
                    put(p.controls->recvBtn->lastBox(), bx.button);
                    if (write(fd, &bx, sizeof bx) == sizeof bx) done = true;
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (done) return;
            }
        }).detach();
    });
    std::_Exit(rc);
}

void clickBox(testsupport::XInput& in, const int* b) { in.click(b[0] + b[2] / 2, b[1] + b[3] / 2); }

}  // namespace

int main() {
    bench::DesktopScreen desktop;
    testsupport::XInput input;

    // 1. Start-up of the real binary.
    std::vector<double> startMs;
    for (int i = 0; i < 5; ++i) {
        char path[] = PC_CLIENT_BINARY;
        char* argv[] = {path, nullptr};
        const auto t0 = Clock::now();
        pid_t pid;
        if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return 1;
        while (!input.findWindowOfPid(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        startMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long rss = bench::rssKb(pid);
        input.askToClose(input.findWindowOfPid(pid));
        int st;
        waitpid(pid, &st, 0);
        if (i == 0) std::printf("program RSS after start-up: %.1f MB\n", double(rss) / 1024);
    }
    std::sort(startMs.begin(), startMs.end());
    std::printf("start-up, spawn to window mapped (5 runs): min %.0f ms, median %.0f ms, max %.0f ms\n", startMs.front(),
                startMs[2], startMs.back());

    // 2. and 3.: a viewer in a child process.
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const pid_t viewer = fork();
    if (viewer == 0) {
        close(fds[0]);
        runViewer(fds[1]);
    }
    close(fds[1]);
    Boxes bx{};
    if (read(fds[0], &bx, sizeof bx) != sizeof bx) return 1;

    std::this_thread::sleep_for(std::chrono::seconds(1));
    double c0 = bench::cpuSecondsOf(viewer);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::printf("idle viewer: %.2f %% of a core over 10 s\n", (bench::cpuSecondsOf(viewer) - c0) * 10);

    const auto frame = testsupport::encodePicture(pc_client::scale(desktop.picture, 800), 70).value;
    auto sender = sharing::NewSender([frame] { return frame; });
    sender->SetFrameInterval(std::chrono::milliseconds(33));
    if (sender->Start(0)) return 1;
    clickBox(input, bx.host);
    input.type("127.0.0.1");
    clickBox(input, bx.port);
    input.selectAll();
    input.type(std::to_string(sender->ListenPort()));
    clickBox(input, bx.button);
    while (sender->ClientCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    c0 = bench::cpuSecondsOf(viewer);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu = bench::cpuSecondsOf(viewer) - c0;
    std::printf("viewer showing a 30-fps 800x450 stream: %.1f %% of a core over 10 s (%.2f ms per frame), RSS %.1f MB\n",
                cpu * 10, cpu * 1000 / 300, double(bench::rssKb(viewer)) / 1024);

    sender->Stop();
    input.askToClose(input.findWindowOfPid(viewer));
    int st;
    waitpid(viewer, &st, 0);
    desktop.xvfb->stop();
    std::fflush(stdout);
    std::_Exit(0);
}
