#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace testsupport {

std::unique_ptr<Xvfb> Xvfb::start(int width, int height, std::string* why, const std::string& fbdir) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (why) *why = "pipe failed";
        return nullptr;
    }
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    if (!fbdir.empty()) args.insert(args.end(), {"-fbdir", fbdir});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Resolved before forking: the child of a threaded process may only make
    // async-signal-safe calls until it executes the server.
    std::string path;
    if (const char* dirs = std::getenv("PATH")) {
        std::string all = dirs;
        for (size_t at = 0; path.empty() && at <= all.size();) {
            const size_t colon = std::min(all.find(':', at), all.size());
            const std::string candidate = all.substr(at, colon - at) + "/Xvfb";
            if (access(candidate.c_str(), X_OK) == 0) path = candidate;
            at = colon + 1;
        }
    }
    const pid_t parent = getpid();
    const pid_t pid = path.empty() ? -1 : fork();
    if (pid == 0) {
        // The server goes with the test process, even when that one dies
        // without stopping it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);
        dup2(fds[1], 3);  // dup2 clears close-on-exec
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execve(path.c_str(), argv.data(), environ);
        _exit(127);
    }
    if (devnull >= 0) close(devnull);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        if (why) *why = "cannot run Xvfb";
        return nullptr;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = read(fds[0], &c, 1);
        if (n <= 0 || c == '\n') break;
        number.push_back(c);
    }
    close(fds[0]);
    std::unique_ptr<Xvfb> x(new Xvfb(pid, ":" + number));
    if (number.empty()) {
        if (why) *why = "Xvfb did not report a display";
        return nullptr;
    }
    return x;
}

void Xvfb::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

Xvfb::~Xvfb() { stop(); }

std::unique_ptr<Xvfb> startXvfbAsDisplay(int width, int height, const std::string& fbdir) {
    auto x = Xvfb::start(width, height, nullptr, fbdir);
    if (x) setenv("DISPLAY", x->display().c_str(), 1);
    return x;
}

}  // namespace testsupport

// When the X server goes away and the capture's IO-error exit handler
// returns (so the process can carry on and reconnect) instead of exiting,
// libX11 and libXrandr unlock the dead display's mutex once more than they
// locked it. ThreadSanitizer reports that library fault; it is not ours.
// Mesa's software rasteriser (swrast_dri.so, not built with the sanitizer)
// hands work to its own threads through synchronisation ThreadSanitizer
// cannot see, and reports races between them and the window's GL context
// teardown inside the driver.
extern "C" const char* __tsan_default_suppressions() {
    return "mutex:libX11.so.6\n"
           "mutex:libXrandr.so.2\n"
           "race:swrast_dri.so\n";
}
