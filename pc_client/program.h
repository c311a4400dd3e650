// The program's start-up and run, as main() does it: the App, the window
// and its controls, the render loop and the status refresher, then the
// event loop until the window is closed. Runs on the calling thread, which
// becomes the UI thread.
#pragma once

#include <functional>
#include <memory>

#include "app.h"
#include "main_window.h"
#include "ui/toolkit.h"

namespace pc_client {

// What a caller embedding the program may look at once it is built.
struct ProgramParts {
    std::shared_ptr<App> app;
    MainWindow* controls = nullptr;
    ui::Window* window = nullptr;
    ui::UiThread* uiThread = nullptr;
};

// Where the program listens for senders and announces itself: the fixed
// port and every LAN for users; a private port and loopback for tests.
struct ProgramOptions {
    int announcePort = sharing::kAnnouncePort;
    sharing::Announcer::Targets announceTo;  // null: every LAN's broadcast address
};

// Builds everything, calls `onReady` (if set) just before the window is
// shown, runs the event loop; returns the process's exit status.
int runProgram(const std::function<void(ProgramParts&)>& onReady = {}, const ProgramOptions& options = {});

}  // namespace pc_client
