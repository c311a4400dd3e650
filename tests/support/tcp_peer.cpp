/*
 * TcpPeer plays the receiving end of a stream. readFrame reads a 4-byte big-endian length into
 * head_, then that many bytes into body_, both through readFull against one shared deadline.
 * Whatever arrived before a time-out stays in head_ or body_, so the next readFrame resumes
 * mid-frame. limitRate makes readFull read small chunks and sleep after each one.
 */
#include "tcp_peer.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace testsupport {

TcpPeer::TcpPeer(const std::string& host, int port, int rcvbuf) : fd_(raw::connectTo(host, port, rcvbuf)) {}

TcpPeer::~TcpPeer() { close(); }

void TcpPeer::close() {
    raw::closeSock(fd_);
    fd_ = raw::kNoSock;
}

bool TcpPeer::readFull(std::vector<uint8_t>& into, size_t n, std::chrono::steady_clock::time_point deadline) {
    while (into.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (!raw::waitReadable(fd_, static_cast<int>(left.count()))) continue;
        const size_t got = into.size();
        // With a rate set, one read takes a fiftieth of a second's worth, at least 1 byte. At
        // 100000 B/s that is 2000 bytes, followed by a sleep of 2000 × 1000000 / 100000 = 20000
        // µs.
        const size_t want = rate_ ? std::min(n - got, std::max<size_t>(rate_ / 50, 1)) : n - got;
        into.resize(got + want);
        const long r = raw::recvSome(fd_, into.data() + got, want);
        into.resize(got + static_cast<size_t>(std::max(r, 0L)));
        if (r == 0) eof_ = true;
        if (r <= 0) return false;
        if (rate_)  // pacing the reader, not waiting for anything
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(r) * 1'000'000 / rate_));
    }
    return true;
}

std::optional<std::vector<uint8_t>> TcpPeer::readFrame(std::chrono::milliseconds timeout) {
    if (!ok()) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A frame cut short by a time-out is kept and finished by the next
    // call, so the stream never loses its step.
    if (!readFull(head_, 4, deadline)) return std::nullopt;
    const uint32_t n = (uint32_t{head_[0]} << 24) | (uint32_t{head_[1]} << 16) | (uint32_t{head_[2]} << 8) | head_[3];
    // Lengths of 0 or above 16 MiB give nothing. head_ stays filled, so every later call gives
    // nothing as well.
    if (n == 0 || n > (16u << 20)) return std::nullopt;
    if (!readFull(body_, n, deadline)) return std::nullopt;
    head_.clear();
    return std::exchange(body_, {});
}

bool TcpPeer::waitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<uint8_t> buf(65536);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!raw::waitReadable(fd_, 50)) continue;
        if (raw::recvSome(fd_, buf.data(), buf.size()) <= 0) return true;
    }
    return false;
}

}  // namespace testsupport
