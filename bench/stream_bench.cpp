// CPU per frame of a streaming sender, whole process plus the X server,
// on a private 1920x1080 Xvfb showing a desktop picture, with one loopback
// receiver reading every frame. With --ffmpeg it measures an ffmpeg
// x11grab -> nearest-neighbour scale -> MJPEG pipeline doing the same job,
// for comparison.
//
//   stream_bench [--width W] [--quality Q] [--interval-ms T] [--seconds S]
//                [--pin-cpu N] [--ffmpeg]
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_screen.h"
#include "proc_stats.h"
#include "capture/capture.h"
#include "sharing/sender.h"
#include "tcp_peer.h"

// The process environment, handed unchanged to the spawned ffmpeg.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;


// User plus system CPU time of this whole process in seconds, with every thread counted, so the
// sender's tasks and the loopback receiver thread are included. Seconds and microseconds are
// summed separately: for example, 1 s 700000 µs user plus 0 s 600000 µs system gives 1 + 1.3 =
// 2.3.
double selfCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Defaults when a flag is absent: 800-pixel-wide pictures at quality 70 every 33 ms, measured for
// 10 s, no pinning (-1), and this program's sender rather than ffmpeg.
struct Options {
    int64_t width = 800, quality = 70, intervalMs = 33;
    double seconds = 10;
    int pinCpu = -1;
    bool ffmpeg = false;
};

// Every figure is per frame measured. For example, 300 frames in 10.0 s with 1.5 s of process CPU
// and 0.6 s of X server CPU prints 30.0 fps and 5.00 + 2.00 = 7.00 ms.
void report(const char* what, double frames, double seconds, double procCpu, double xCpu) {
    std::printf("%s: %.0f frames in %.1f s = %.1f fps; CPU per frame: process %.2f ms + X server %.2f ms = %.2f ms\n",
                what, frames, seconds, frames / seconds, 1000 * procCpu / frames, 1000 * xCpu / frames,
                1000 * (procCpu + xCpu) / frames);
}

// Each frame is a fresh capture of the Xvfb screen, scaled to o.width and JPEG-encoded at
// o.quality. Start(0) lets the system pick a free port, which ListenPort hands to the receiver
// thread.
int runOurs(const Options& o, bench::DesktopScreen& d) {
    auto sender = sharing::NewSender([&] { return pc_client::captureScreenJpeg(o.width, o.quality); });
    sender->SetFrameInterval(std::chrono::milliseconds(o.intervalMs));
    if (auto err = sender->Start(0)) {
        std::fprintf(stderr, "start: %s\n", err->text.c_str());
        return 1;
    }
    // Shared with the receiver thread, hence atomic.
    std::atomic<long> frames{0};
    std::atomic<bool> done{false};
    std::thread client([&] {
        testsupport::TcpPeer peer("127.0.0.1", sender->ListenPort());
        // readFrame waits at most 2 s, so after done is set the loop ends within about that time.
        // A read that fails or times out adds no frame.
        while (!done)
            if (peer.readFrame(std::chrono::seconds(2))) ++frames;
    });
    // Connecting and the first captures fall in this second, before any counter is sampled, so
    // they are left out of the figures.
    std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
    const long f0 = frames;
    // The X server's CPU is sampled too, because capturing makes Xvfb work on the sender's behalf.
    const double c0 = selfCpuSeconds(), x0 = bench::cpuSecondsOf(d.xvfb->pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    const long f1 = frames;
    const double c1 = selfCpuSeconds(), x1 = bench::cpuSecondsOf(d.xvfb->pid());
    // The span is timed rather than taken as o.seconds, since the sleep may run long.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Stopping comes after the closing samples, so shutdown cost is not counted.
    done = true;
    sender->Stop();
    client.join();
    char what[128];
    std::snprintf(what, sizeof what, "sender %lld/%lld every %lld ms", (long long)o.width, (long long)o.quality,
                  (long long)o.intervalMs);
    report(what, double(f1 - f0), secs, c1 - c0, x1 - x0);
    return 0;
}

int runFfmpeg(const Options& o, bench::DesktopScreen& d) {
    // ffmpeg stops after as many frames as the sender would send in o.seconds. For example, 10 s
    // at 33 ms gives long(303.03) = 303 frames, at an integer -framerate of 1000/33 = 30.
    const long frames = long(o.seconds * 1000 / double(o.intervalMs));
    // ffmpeg's mjpeg -q:v 7 is about JPEG quality 70.
    std::vector<std::string> args = {"ffmpeg", "-loglevel", "error", "-f", "x11grab", "-framerate",
                                     std::to_string(1000 / o.intervalMs), "-video_size", "1920x1080", "-i",
                                     d.xvfb->display(), "-vf",
                                     "scale=" + std::to_string(o.width) + ":-1:flags=neighbor", "-c:v", "mjpeg",
                                     "-q:v", "7", "-frames:v", std::to_string(frames), "-f", "null", "-"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // There is no warm-up here: wall time and X server CPU cover ffmpeg's whole run, its start-up
    // included.
    const double x0 = bench::cpuSecondsOf(d.xvfb->pid());
    const auto t0 = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot run ffmpeg\n");
        return 1;
    }
    int status;
    rusage u{};
    // wait4 reaps ffmpeg and fills u with the child's own CPU usage.
    wait4(pid, &status, 0, &u);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu =
        double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    report("ffmpeg x11grab+scale+mjpeg", double(frames), secs, cpu, bench::cpuSecondsOf(d.xvfb->pid()) - x0);
    // Fails unless ffmpeg exited normally with status 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A flag given last, with nothing after it, reads as "0". A non-numeric value makes stoll,
        // stoi or stod throw, which ends the program; unknown flags are ignored.
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string("0"); };
        if (a == "--width") o.width = std::stoll(next());
        else if (a == "--quality") o.quality = std::stoll(next());
        else if (a == "--interval-ms") o.intervalMs = std::stoll(next());
        else if (a == "--seconds") o.seconds = std::stod(next());
        else if (a == "--pin-cpu") o.pinCpu = std::stoi(next());
        else if (a == "--ffmpeg") o.ffmpeg = true;
    }
    bench::DesktopScreen d;
    if (o.pinCpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(o.pinCpu, &set);
        // Pinning also binds any ffmpeg spawned later, because CPU affinity is inherited across
        // spawn.
        sched_setaffinity(0, sizeof set, &set);  // threads started later inherit it
    }
    return o.ffmpeg ? runFfmpeg(o, d) : runOurs(o, d);
}
