/*
 * StandInSender owns one listening socket and at most one taken connection. The constructor
 * listens and records the port. accept closes any earlier connection before taking the next one,
 * and send and sendFrame write to whichever was taken last. frameHeader builds the 4-byte
 * big-endian length that sendFrame writes before each payload.
 */
#include "stand_in_sender.h"

namespace testsupport {

StandInSender::StandInSender(const std::string& host, int backlog) {
    listenFd_ = raw::listenOn(host, backlog, &port_);
}

StandInSender::~StandInSender() {
    hangUp();
    closeListener();
}

bool StandInSender::accept(std::chrono::milliseconds timeout) {
    if (!raw::waitReadable(listenFd_, static_cast<int>(timeout.count()))) return false;
    hangUp();
    connFd_ = raw::acceptOne(listenFd_);
    return connFd_ != raw::kNoSock;
}

bool StandInSender::send(std::span<const uint8_t> bytes) {
    size_t done = 0;
    // Loops because sendSome may write only part of what it was given. A result of 0 or less ends
    // with false, and whatever was already written stays sent.
    while (done < bytes.size()) {
        const long n = raw::sendSome(connFd_, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool StandInSender::sendFrame(std::span<const uint8_t> payload) {
    auto h = frameHeader(static_cast<uint32_t>(payload.size()));
    return send(h) && send(payload);
}

void StandInSender::hangUp() {
    raw::closeSock(connFd_);
    connFd_ = raw::kNoSock;
}

void StandInSender::closeListener() {
    raw::closeSock(listenFd_);
    listenFd_ = raw::kNoSock;
}

std::vector<uint8_t> frameHeader(uint32_t n) {
    return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
}

}  // namespace testsupport
