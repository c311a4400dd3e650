// Test fixture: a plain TCP client, independent of the program's own socket
// layer, for playing the receiving peer: connect, read whole frames
// with a time-out, shrink the receive buffer, or just hang up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "process_stats.h"
#include "raw_socket.h"

namespace testsupport {

class TcpPeer {
public:
    // Connects to host:port; ok() tells whether it worked. A non-zero
    // `rcvbuf` is set before connecting (a small window fills up fast).
    TcpPeer(const std::string& host, int port, int rcvbuf = 0);
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    bool ok() const { return fd_ != raw::kNoSock; }

    // One frame's payload, or nothing when the stream ended, failed or
    // nothing whole arrived within `timeout` (what did arrive is kept for
    // the next call). `eof` tells a clean end.
    std::optional<std::vector<uint8_t>> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True once the peer has closed the connection (a read gives 0 or fails)
    // within `timeout`; frames that arrive meanwhile are skipped.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool eof() const { return eof_; }
    void close();
    // From now on reads take no more than about `bytesPerSecond` (0: no
    // limit), like a receiver on a slow link.
    void limitRate(size_t bytesPerSecond) { rate_ = bytesPerSecond; }

private:
    // Reads until `into` holds `n` bytes; false on time-out, end or failure.
    bool readFull(std::vector<uint8_t>& into, size_t n, std::chrono::steady_clock::time_point deadline);
    raw::Sock fd_ = raw::kNoSock;
    std::vector<uint8_t> head_, body_;  // the frame being read
    bool eof_ = false;
    size_t rate_ = 0;
};

// Waits until `pred` holds, checking every few milliseconds, up to `timeout`.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testsupport

#include <thread>

template <class Pred>
bool testsupport::waitUntil(Pred pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
