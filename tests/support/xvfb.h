// Test fixture: a private Xvfb server. It picks a free display itself
// (-displayfd), and only the process started here is stopped, by its PID.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace testsupport {

class Xvfb {
public:
    // Starts a server with one screen of width x height at 24 bits; null
    // (with a message in `why`) when it could not be started. With `fbdir`,
    // the screen's memory is the file `fbdir`/Xvfb_screen0 (XWD layout):
    // writing there changes pixels without the server noticing any drawing.
    static std::unique_ptr<Xvfb> start(int width, int height, std::string* why = nullptr,
                                       const std::string& fbdir = {});
    ~Xvfb();

    const std::string& display() const { return display_; }  // ":N"
    pid_t pid() const { return pid_; }
    // Stops the server now (the destructor does it otherwise).
    void stop();

private:
    Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    pid_t pid_;
    std::string display_;
};

// Starts a server and points DISPLAY at it for the rest of the process.
std::unique_ptr<Xvfb> startXvfbAsDisplay(int width, int height, const std::string& fbdir = {});

}  // namespace testsupport
