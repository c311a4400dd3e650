#include "tcp_peer.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace testsupport {

TcpPeer::TcpPeer(const std::string& host, int port, int rcvbuf) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return;
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    fd_ = fd;
}

TcpPeer::~TcpPeer() { close(); }

void TcpPeer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TcpPeer::readFull(uint8_t* p, size_t n, std::chrono::steady_clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pf{fd_, POLLIN, 0};
        if (poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t r = recv(fd_, p + got, n - got, 0);
        if (r == 0) eof_ = true;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

std::optional<std::vector<uint8_t>> TcpPeer::readFrame(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t h[4];
    if (!readFull(h, 4, deadline)) return std::nullopt;
    const uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
    if (n == 0 || n > (16u << 20)) return std::nullopt;
    std::vector<uint8_t> buf(n);
    if (!readFull(buf.data(), n, deadline)) return std::nullopt;
    return buf;
}

bool TcpPeer::waitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pf{fd_, POLLIN, 0};
        if (poll(&pf, 1, 50) <= 0) continue;
        if (recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
}

int openDescriptorCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
        n -= 3;  // ".", ".." and the directory's own descriptor
    }
    return n;
}

int highestDescriptor() {
    int hi = -1;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') hi = std::max(hi, std::atoi(e->d_name));
        closedir(d);
    }
    return hi;
}

int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

}  // namespace testsupport
