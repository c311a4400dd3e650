// Development entry point: starts sending on TCP port 5001 with the preset
// 中 until interrupted, printing the status line every second. The window
// replaces it.
#include <csignal>
#include <cstdio>
#include <ctime>

#include "app.h"

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the tasks inherit the mask

    auto app = pc_client::NewApp();
    std::printf("%s\n", app->StartSend(5001, "中", false).c_str());
    if (!app->sendOn) return 1;
    const timespec second{1, 0};
    for (;;) {
        int sig = 0;
        if (sigtimedwait(&set, nullptr, &second) > 0 || sig) break;
        auto s = app->Status();
        std::printf("已连接 %lld 个接收端%s%s\n", static_cast<long long>(s.sendCount), s.sendErr.empty() ? "" : " 错误：",
                    s.sendErr.c_str());
        std::fflush(stdout);
    }
    app->StopSend();
    return 0;
}
