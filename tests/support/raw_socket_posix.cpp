/*
 * POSIX implementation of the raw socket calls: the descriptor itself is the Sock value, each new
 * one is close-on-exec, and failures come back as kNoSock.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "raw_socket.h"

namespace testsupport::raw {

Sock connectTo(const std::string& host, int port, int rcvbuf) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    // Only the first address getaddrinfo returns is tried.
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return kNoSock;
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect so the buffer size already applies during the handshake.
    if (fd >= 0 && rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

Sock listenOn(const std::string& host, int backlog, int* port) {
    sockaddr_storage ss{};
    socklen_t len;
    // A colon marks an IPv6 literal; anything else is parsed as IPv4.
    if (host.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        a->sin6_port = htons(static_cast<uint16_t>(*port));
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        a->sin_port = htons(static_cast<uint16_t>(*port));
        len = sizeof *a;
    }
    const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNoSock;
    // No SO_REUSEADDR is set, so binding fails while the port is taken.
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, backlog) != 0) {
        ::close(fd);
        return kNoSock;
    }
    len = sizeof ss;
    // Reads back the port the system chose when *port was 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    *port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

bool waitReadable(Sock s, int ms) {
    // POLLIN also fires on the peer's close and, for a listener, on a pending connection.
    pollfd p{static_cast<int>(s), POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

Sock acceptOne(Sock listener) {
    const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return fd >= 0 ? fd : kNoSock;
}

long recvSome(Sock s, void* buf, size_t n) {
    return ::recv(static_cast<int>(s), buf, n, 0);
}
long sendSome(Sock s, const void* buf, size_t n) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE, which
    // would end the test process.
    return ::send(static_cast<int>(s), buf, n, MSG_NOSIGNAL);
}
void closeSock(Sock s) {
    if (s != kNoSock) ::close(static_cast<int>(s));
}

}  // namespace testsupport::raw
