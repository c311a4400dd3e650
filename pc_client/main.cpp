// Entry point: the program runs on the main thread, which is the UI thread.
#include "program.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// A window program: per-monitor DPI awareness, so the screen is captured in
// its display mode's real pixels and the window is sized in real units.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    return pc_client::runProgram();
}
#else
#include <cstdio>
#include <cstring>

#include "version.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("pc_client %s\n", pc_client::kVersion);
        return 0;
    }
    return pc_client::runProgram();
}
#endif
