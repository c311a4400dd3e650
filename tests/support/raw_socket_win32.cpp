/*
 * Implements the raw socket calls of the test fixtures on Winsock. Each entry point that creates a
 * socket first runs the one-time Winsock start-up. SOCKET handles reach callers as Sock values,
 * with INVALID_SOCKET mapped to kNoSock. connectTo resolves the host, optionally shrinks the
 * receive buffer and connects. listenOn binds with exclusive use and reports the bound port back,
 * and the rest are thin wrappers over poll, accept, recv, send and close.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "raw_socket.h"

namespace testsupport::raw {

namespace {

// std::call_once runs WSAStartup once per process, even when fixtures on several threads reach it
// at the same time.
void startWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    });
}

Sock own(SOCKET s) {
    return s == INVALID_SOCKET ? kNoSock : static_cast<Sock>(s);
}
SOCKET handle(Sock s) {
    return static_cast<SOCKET>(s);
}

}  // namespace

Sock connectTo(const std::string& host, int port, int rcvbuf) {
    startWinsock();
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    // Only the first address getaddrinfo returns is tried, and its family decides between IPv4 and
    // IPv6.
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return kNoSock;
    SOCKET s = socket(res->ai_family, SOCK_STREAM, IPPROTO_TCP);
    // Set before connect so the smaller buffer already applies while the connection is being set
    // up; 0 or less keeps the system's size.
    if (s != INVALID_SOCKET && rcvbuf > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf);
    if (s != INVALID_SOCKET && connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen)) != 0) {
        closesocket(s);
        s = INVALID_SOCKET;
    }
    freeaddrinfo(res);
    return own(s);
}

Sock listenOn(const std::string& host, int backlog, int* port) {
    startWinsock();
    sockaddr_storage ss{};
    int len;
    // A colon marks an IPv6 literal such as ::1, and anything else is read as IPv4. *port goes in
    // as the port to bind, with 0 letting the system choose.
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
    const SOCKET s = socket(ss.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNoSock;
    // Without this, Windows lets a second socket bind the same port.
    BOOL excl = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&excl), sizeof excl);
    if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(s, backlog) != 0) {
        closesocket(s);
        return kNoSock;
    }
    // Reads the bound address back, so a request for port 0 returns the port the system actually
    // gave.
    len = sizeof ss;
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    *port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return own(s);
}

bool waitReadable(Sock s, int ms) {
    // On a listener, readable means a connection is waiting. A time-out and an error both give
    // false.
    WSAPOLLFD p{handle(s), POLLRDNORM, 0};
    return WSAPoll(&p, 1, ms) > 0;
}

Sock acceptOne(Sock listener) {
    return own(::accept(handle(listener), nullptr, nullptr));
}

long recvSome(Sock s, void* buf, size_t n) {
    return ::recv(handle(s), static_cast<char*>(buf), static_cast<int>(n), 0);
}
long sendSome(Sock s, const void* buf, size_t n) {
    return ::send(handle(s), static_cast<const char*>(buf), static_cast<int>(n), 0);
}
void closeSock(Sock s) {
    if (s != kNoSock) closesocket(handle(s));
}

}  // namespace testsupport::raw
