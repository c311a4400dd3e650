// Development entry point: serves display 0 on TCP port 5001 at 800 pixels
// wide and JPEG quality 70, 30 times a second, until interrupted. The
// window replaces it.
#include <csignal>
#include <cstdio>

#include "capture/capture.h"
#include "sharing/sender.h"

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the tasks inherit the mask

    auto sender = sharing::NewSender([] { return pc_client::captureScreenJpeg(800, 70); });
    if (auto err = sender->Start(5001)) {
        std::fprintf(stderr, "启动失败：%s\n", err->text.c_str());
        return 1;
    }
    int sig = 0;
    sigwait(&set, &sig);
    sender->Stop();
    return 0;
}
