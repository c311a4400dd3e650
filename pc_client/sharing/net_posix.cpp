// POSIX sockets behind net.h. Sockets are non-blocking except the listener;
// blocking waits are poll() calls, so a shutdown() from another task wakes
// them. Descriptors are closed only in destructors (see net.h).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "dial.h"
#include "net.h"

namespace sharing {

// ---- Conn -----------------------------------------------------------------

struct Conn::Impl {
    int fd = -1;
    std::atomic<bool> closed{false};
    std::atomic<Clock::rep> deadline{Clock::time_point::max().time_since_epoch().count()};
    std::atomic<Clock::rep> readDeadline{Clock::time_point::max().time_since_epoch().count()};
    // Once a write has failed the stream may hold part of a frame; every
    // later write fails the same way so no frame can follow the fragment.
    // Callers never write to one connection from two tasks at once.
    Failure broken;
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() {
    if (impl_->fd >= 0) ::close(impl_->fd);
}

Failure Conn::setNoDelay() {
    int one = 1;
    if (setsockopt(impl_->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return systemError(errno);
    return std::nullopt;
}

Failure Conn::setKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int count) {
    const int on = 1, idleS = static_cast<int>(idle.count()), intervalS = static_cast<int>(interval.count());
    if (setsockopt(impl_->fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(impl_->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS) != 0 ||
        setsockopt(impl_->fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalS, sizeof intervalS) != 0 ||
        setsockopt(impl_->fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0)
        return systemError(errno);
    return std::nullopt;
}

Failure Conn::setSendBuffer(int bytes) {
    if (setsockopt(impl_->fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) return systemError(errno);
    return std::nullopt;
}

void Conn::setWriteDeadline(Clock::time_point deadline) {
    impl_->deadline.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
}

void Conn::setReadDeadline(Clock::time_point deadline) {
    impl_->readDeadline.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
}

Failure Conn::writeAll(std::span<const uint8_t> data) { return writeAll({}, data); }

namespace {

// One sendmsg of what is left of `head`, `body` and `tail` after the first
// `done` bytes; the system's return value and errno as they are.
ssize_t sendRest(int fd, std::span<const uint8_t> head, std::span<const uint8_t> body, std::span<const uint8_t> tail,
                 size_t done) {
    iovec iov[3];
    size_t count = 0;
    for (std::span<const uint8_t> part : {head, body, tail}) {
        if (done >= part.size()) {
            done -= part.size();
            continue;
        }
        iov[count++] = {const_cast<uint8_t*>(part.data() + done), part.size() - done};
        done = 0;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = count;
    return ::sendmsg(fd, &m, MSG_NOSIGNAL);
}

}  // namespace

Failure Conn::writeAll(std::span<const uint8_t> head, std::span<const uint8_t> body, std::span<const uint8_t> tail) {
    if (impl_->broken) return impl_->broken;
    const Clock::time_point deadline{Clock::duration(impl_->deadline.load(std::memory_order_relaxed))};
    const size_t total = head.size() + body.size() + tail.size();
    size_t done = 0;
    while (done < total) {
        const ssize_t n = sendRest(impl_->fd, head, body, tail, done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        int e = errno;
        if (n < 0 && e == EINTR) continue;
        if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
            if (Clock::now() >= deadline) {
                e = ETIMEDOUT;
            } else {
                pollfd p{impl_->fd, POLLOUT, 0};
                int r = ::poll(&p, 1, msUntil(deadline));
                if (r >= 0 || errno == EINTR) continue;
                e = errno;
            }
        }
        impl_->broken = systemError(n == 0 ? EPIPE : e);
        return impl_->broken;
    }
    return std::nullopt;
}

Result<size_t> Conn::writeSome(std::span<const uint8_t> head, std::span<const uint8_t> body,
                               std::span<const uint8_t> tail) {
    if (impl_->broken) return Result<size_t>::fail(*impl_->broken);
    if (head.empty() && body.empty() && tail.empty()) return {};
    for (;;) {
        const ssize_t n = sendRest(impl_->fd, head, body, tail, 0);
        if (n > 0) return static_cast<size_t>(n);
        const int e = errno;
        if (n < 0 && e == EINTR) continue;
        if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) return {};
        impl_->broken = systemError(n == 0 ? EPIPE : e);
        return Result<size_t>::fail(*impl_->broken);
    }
}

ReadResult Conn::readSome(std::span<uint8_t> buf) {
    for (;;) {
        ssize_t n = ::recv(impl_->fd, buf.data(), buf.size(), 0);
        if (n >= 0) return ReadResult{static_cast<size_t>(n), std::nullopt};
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
            const Clock::time_point deadline{Clock::duration(impl_->readDeadline.load(std::memory_order_relaxed))};
            if (Clock::now() >= deadline) {
                e = ETIMEDOUT;
            } else {
                pollfd p{impl_->fd, POLLIN, 0};
                const int wait = deadline == Clock::time_point::max() ? -1 : msUntil(deadline);
                if (::poll(&p, 1, wait) >= 0 || errno == EINTR) continue;
                e = errno;
            }
        }
        return ReadResult{0, systemError(e)};
    }
}

void Conn::close() {
    if (!impl_->closed.exchange(true)) ::shutdown(impl_->fd, SHUT_RDWR);
}

// ---- Listener -------------------------------------------------------------

struct Listener::Impl {
    int fd = -1;
    int port = 0;
    std::atomic<bool> closed{false};
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() {
    if (impl_->fd >= 0) ::close(impl_->fd);
}

Result<std::shared_ptr<Conn>> Listener::accept() {
    for (;;) {
        // A connection first, then its descriptor: Linux takes the
        // descriptor as accept() begins, so an accept() that merely waits
        // would fail at once during a shortage, with nothing to take in,
        // and the shortage would show as if a connection had been refused.
        // Shutting the socket down wakes the wait as it wakes accept().
        pollfd pending{impl_->fd, POLLIN, 0};
        if (::poll(&pending, 1, -1) < 0) {
            const int e = errno;
            if (e == EINTR) continue;
            return Result<std::shared_ptr<Conn>>::fail(systemError(e));
        }
        int fd = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            auto impl = std::make_unique<Conn::Impl>();
            impl->fd = fd;
            return std::make_shared<Conn>(std::move(impl));
        }
        int e = errno;
        // Failures that belong to one incoming connection, not to the
        // listener: a client that gave up before it was taken must not end
        // the accept task.
        const bool transient = e == EINTR || e == ECONNABORTED || e == EPROTO || e == ENETDOWN || e == ENOPROTOOPT ||
                               e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == ENETUNREACH;
        if (transient && !impl_->closed.load()) continue;
        return Result<std::shared_ptr<Conn>>::fail(systemError(e));
    }
}

void Listener::close() {
    // On Linux shutting a listening socket down wakes a blocked accept()
    // (it then fails with EINVAL) and frees the port at once.
    if (!impl_->closed.exchange(true)) ::shutdown(impl_->fd, SHUT_RDWR);
}

int Listener::port() const { return impl_->port; }

std::string localHostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

bool isResourceShortage(const Error& err) {
    return err.code == EMFILE || err.code == ENFILE || err.code == ENOBUFS || err.code == ENOMEM;
}

Result<std::shared_ptr<Listener>> listenTcp(int port) {
    using R = Result<std::shared_ptr<Listener>>;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool v6 = fd >= 0;
    if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return R::fail(systemError(errno));
    auto impl = std::make_unique<Listener::Impl>();
    Listener::Impl* li = impl.get();
    li->fd = fd;
    auto owner = std::make_shared<Listener>(std::move(impl));  // closes fd on every way out

    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0)
        return R::fail(systemError(errno));
    len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        li->port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return owner;
}

// ---- UDP ------------------------------------------------------------------

struct UdpSocket::Impl {
    int fd = -1;
    int port = 0;
    std::atomic<bool> closed{false};
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::~UdpSocket() {
    if (impl_->fd >= 0) ::close(impl_->fd);
}

Failure UdpSocket::sendTo(std::span<const uint8_t> data, const std::string& address, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return systemError(EINVAL);
    for (;;) {
        if (impl_->closed.load()) return systemError(ESHUTDOWN);
        if (::sendto(impl_->fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0)
            return std::nullopt;
        if (errno != EINTR) return systemError(errno);
    }
}

Result<UdpSocket::Datagram> UdpSocket::receive(std::span<uint8_t> buf) {
    for (;;) {
        // Checked before every wait: a close() after this check shuts the
        // socket down, which ends the poll below at once.
        if (impl_->closed.load()) return systemError(ESHUTDOWN);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(impl_->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            return Datagram{static_cast<size_t>(n), text};
        }
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EWOULDBLOCK) return systemError(e);
        pollfd p{impl_->fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return systemError(errno);
    }
}

void UdpSocket::close() {
    // Linux wakes a poll on an unbound or unconnected UDP socket that is
    // shut down (the call itself answers ENOTCONN).
    if (!impl_->closed.exchange(true)) ::shutdown(impl_->fd, SHUT_RDWR);
}

int UdpSocket::port() const { return impl_->port; }

namespace {

Result<std::shared_ptr<UdpSocket>> openUdp(int port, bool bound) {
    using R = Result<std::shared_ptr<UdpSocket>>;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return R::fail(systemError(errno));
    auto impl = std::make_unique<UdpSocket::Impl>();
    UdpSocket::Impl* ui = impl.get();
    ui->fd = fd;
    auto owner = std::make_shared<UdpSocket>(std::move(impl));  // closes fd on every way out
    const int one = 1;
    if (!bound) {
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return R::fail(systemError(errno));
        return owner;
    }
    // SO_REUSEADDR lets every program bind the port and hands each of them
    // a copy of every broadcast (SO_REUSEPORT would share them out instead).
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return R::fail(systemError(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return R::fail(systemError(errno));
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) ui->port = ntohs(a.sin_port);
    return owner;
}

}  // namespace

Result<std::shared_ptr<UdpSocket>> bindUdp(int port) { return openUdp(port, true); }
Result<std::shared_ptr<UdpSocket>> openUdpBroadcaster() { return openUdp(0, false); }

// ---- dialling ---------------------------------------------------------------

namespace {

// Linux lets a connection to a local port that nothing listens on, from an
// ephemeral port that happens to be the same one, connect to itself. Such
// a stream never carries a frame; count it as refused.
bool connectedToItself(int fd) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
        return false;
    return ll == pl && std::memcmp(&local, &peer, ll) == 0;
}

// One non-blocking connect attempt that must finish before `deadline`.
Result<int> connectOne(const addrinfo* ai, Clock::time_point deadline) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return Result<int>::fail(systemError(errno));
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int e = rc == 0 ? 0 : errno;
    while (e == EINPROGRESS || e == EINTR) {
        pollfd p{fd, POLLOUT, 0};
        int left = msUntil(deadline);
        if (left <= 0) {
            e = ETIMEDOUT;
            break;
        }
        int pr = ::poll(&p, 1, left);
        if (pr < 0) {
            e = errno == EINTR ? EINPROGRESS : errno;
            continue;
        }
        if (pr == 0) {
            e = ETIMEDOUT;
            break;
        }
        socklen_t len = sizeof e;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    }
    if (e == 0 && connectedToItself(fd)) e = ECONNREFUSED;
    if (e != 0) {
        ::close(fd);
        return Result<int>::fail(systemError(e));
    }
    return fd;
}

}  // namespace

void dialing::startSockets() {}

Result<std::shared_ptr<Conn>> dialing::connectAddress(const addrinfo* ai, Clock::time_point deadline) {
    using R = Result<std::shared_ptr<Conn>>;
    auto c = connectOne(ai, deadline);
    if (!c.ok()) return R::fail(*c.err);
    auto impl = std::make_unique<Conn::Impl>();
    impl->fd = c.value;
    return std::make_shared<Conn>(std::move(impl));
}

Error dialing::lookupFailure(int rc, int sysErr) {
    if (rc == EAI_SYSTEM) return systemError(sysErr ? sysErr : EIO);
    return Error(gai_strerror(rc), rc);
}

Error dialing::timedOut() {
    return systemError(ETIMEDOUT);
}
Error dialing::unreachable() {
    return systemError(EHOSTUNREACH);
}

}  // namespace sharing
