// Test fixture: a stand-in for the sending peer, written with plain
// sockets. It listens on a loopback port, takes connections when asked and
// writes whatever bytes a test wants: good frames, hostile lengths, cut
// streams, garbage.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "raw_socket.h"

namespace testsupport {

class StandInSender {
public:
    // Listens on `host` (127.0.0.1 or ::1) at a port the system picks, with
    // the given backlog.
    explicit StandInSender(const std::string& host = "127.0.0.1", int backlog = 16);
    ~StandInSender();
    StandInSender(const StandInSender&) = delete;
    StandInSender& operator=(const StandInSender&) = delete;

    int port() const { return port_; }
    // Takes the next connection within `timeout`; false if none came.
    bool accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Writes raw bytes / one frame to the connection taken last.
    bool send(std::span<const uint8_t> bytes);
    bool sendFrame(std::span<const uint8_t> payload);
    // Hangs up the connection taken last (the listener stays).
    void hangUp();
    // Stops listening altogether.
    void closeListener();

private:
    raw::Sock listenFd_ = raw::kNoSock;
    raw::Sock connFd_ = raw::kNoSock;
    int port_ = 0;
};

std::vector<uint8_t> frameHeader(uint32_t length);

}  // namespace testsupport
