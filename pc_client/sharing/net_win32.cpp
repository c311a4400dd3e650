// Winsock behind net.h. Every socket is driven through WSAEventSelect: a
// blocking call waits on the socket's own event together with the
// object's "closed" event, so close() wakes any task waiting in accept,
// read or write without releasing the handle; closesocket() runs once, in
// the destructor, when no task can still use it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// winsock2.h must come before windows.h.
#include <winsock2.h>
// Then the rest of the Windows headers.
#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dial.h"
#include "net.h"
#include "core/utf8_win32.h"

namespace sharing {


namespace {

// Runs WSAStartup at most once per process however many tasks race here; openUdp, listenTcp and
// dialing::startSockets each call it before they make a socket.
void startWinsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
    });
}


// A socket with its network event and the event close() sets.
struct EventSocket {
    // Closed only by the destructor, or by Listener::Impl::releaseIfIdle, which sets it to
    // INVALID_SOCKET afterwards so the destructor skips it.
    SOCKET s = INVALID_SOCKET;
    WSAEVENT net = WSA_INVALID_EVENT;
    // Manual-reset, so once close() sets it the event stays signalled and wakes every waiter,
    // present and later.
    HANDLE closedEvent = nullptr;
    std::atomic<bool> closed{false};

    // Stores the socket before anything can fail, so the destructor releases it and whatever
    // events were made even when init returns false. WSAEventSelect also puts the socket into
    // non-blocking mode, which every wait loop below depends on.
    bool init(SOCKET sock, long events) {
        s = sock;
        net = WSACreateEvent();
        closedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return net != WSA_INVALID_EVENT && closedEvent && WSAEventSelect(s, net, events) == 0;
    }
    // Waits for a network event; false when closed or timed out (`timedOut` says which).
    bool wait(DWORD ms, bool& timedOut) {
        // With bWaitAll FALSE, WaitForMultipleObjects reports the lowest signalled index, so a
        // close wins even when a network event is pending too.
        HANDLE hs[2] = {closedEvent, net};
        const DWORD r = WaitForMultipleObjects(2, hs, FALSE, ms);
        timedOut = r == WAIT_TIMEOUT;
        // A close, a timeout or a failed wait all return false; only a failed wait leaves timedOut
        // false without the socket being closed.
        if (r != WAIT_OBJECT_0 + 1) return false;
        WSANETWORKEVENTS ne;
        // The recorded events are thrown away; the caller learns the outcome by retrying its own
        // call.
        WSAEnumNetworkEvents(s, net, &ne);  // resets the event
        return true;
    }
    // Sets the event before shutdown so waiters wake even if shutdown fails; the handle stays open
    // for tasks still inside a call.
    void close() {
        if (!closed.exchange(true)) {
            SetEvent(closedEvent);
            shutdown(s, SD_BOTH);
        }
    }
    ~EventSocket() {
        if (s != INVALID_SOCKET) closesocket(s);
        if (net != WSA_INVALID_EVENT) WSACloseEvent(net);
        if (closedEvent) CloseHandle(closedEvent);
    }
};

}  // namespace

// ---- Conn -----------------------------------------------------------------

struct Conn::Impl {
    EventSocket sock;
    // Clock ticks kept in an atomic so another task can move the deadline while a write waits;
    // time_point::max() means no deadline.
    std::atomic<Clock::rep> deadline{Clock::time_point::max().time_since_epoch().count()};
    std::atomic<Clock::rep> readDeadline{Clock::time_point::max().time_since_epoch().count()};
    Failure broken;  // see net_posix.cpp: a failed write leaves the stream out of step
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// EventSocket's destructor closes the socket and both events.
Conn::~Conn() = default;

Failure Conn::setNoDelay() {
    BOOL one = TRUE;
    if (setsockopt(impl_->sock.s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) != 0)
        return systemError(WSAGetLastError());
    return std::nullopt;
}

Failure Conn::setKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int count) {
    // Winsock takes milliseconds: an idle of 30 s becomes 30000. The first field switches
    // keep-alive on.
    tcp_keepalive ka{1, static_cast<ULONG>(idle.count() * 1000), static_cast<ULONG>(interval.count() * 1000)};
    DWORD got = 0;
    if (WSAIoctl(impl_->sock.s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr) != 0)
        return systemError(WSAGetLastError());
#ifdef TCP_KEEPCNT
    // Set only where the headers define TCP_KEEPCNT, and its result is ignored, so a system
    // without it still succeeds with Winsock's own probe count.
    DWORD cnt = static_cast<DWORD>(count);
    setsockopt(impl_->sock.s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&cnt), sizeof cnt);
#else
    (void)count;
#endif
    return std::nullopt;
}

Failure Conn::setSendBuffer(int bytes) {
    if (setsockopt(impl_->sock.s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes) != 0)
        return systemError(WSAGetLastError());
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

// What is left of `head`, `body` and `tail` after the first `done` bytes,
// as WSASend buffers; the count.
DWORD restBuffers(std::span<const uint8_t> head, std::span<const uint8_t> body, std::span<const uint8_t> tail,
                  size_t done, WSABUF (&bufs)[3]) {
    // Example: head 4, body 10, tail 2 bytes and done 6 skip the head (done becomes 2), then yield
    // 8 body bytes from offset 2 and the whole tail, count 2. A part is capped at 1 GiB to fit
    // ULONG; writeAll picks up the rest on a later round.
    DWORD count = 0;
    for (std::span<const uint8_t> part : {head, body, tail}) {
        if (done >= part.size()) {
            done -= part.size();
            continue;
        }
        bufs[count++] = {static_cast<ULONG>(std::min<size_t>(part.size() - done, 1u << 30)),
                         reinterpret_cast<CHAR*>(const_cast<uint8_t*>(part.data() + done))};
        done = 0;
    }
    return count;
}

}  // namespace

Failure Conn::writeAll(std::span<const uint8_t> head, std::span<const uint8_t> body, std::span<const uint8_t> tail) {
    if (impl_->broken) return impl_->broken;
    const Clock::time_point deadline{Clock::duration(impl_->deadline.load(std::memory_order_relaxed))};
    const size_t total = head.size() + body.size() + tail.size();
    size_t done = 0;
    while (done < total) {
        WSABUF bufs[3];
        const DWORD count = restBuffers(head, body, tail, done, bufs);
        DWORD sent = 0;
        // A partial send only advances done; the next round rebuilds the buffers from that point.
        if (WSASend(impl_->sock.s, bufs, count, &sent, 0, nullptr, nullptr) == 0) {
            done += sent;
            continue;
        }
        int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK) {
            bool timedOut = false;
            // wait() wakes on any network event, so a write may loop back to WSAEWOULDBLOCK and
            // wait again until the deadline.
            if (Clock::now() < deadline && impl_->sock.wait(static_cast<DWORD>(msUntil(deadline)), timedOut)) continue;
            // The closed flag tells a close() apart from a deadline that ran out.
            e = impl_->sock.closed ? WSAESHUTDOWN : WSAETIMEDOUT;
        }
        // Latched: every later writeAll or writeSome returns this same failure.
        impl_->broken = systemError(e);
        return impl_->broken;
    }
    return std::nullopt;
}

Result<size_t> Conn::writeSome(std::span<const uint8_t> head, std::span<const uint8_t> body,
                               std::span<const uint8_t> tail) {
    if (impl_->broken) return Result<size_t>::fail(*impl_->broken);
    // Nothing to send, so it answers without calling WSASend.
    if (head.empty() && body.empty() && tail.empty()) return {};
    WSABUF bufs[3];
    const DWORD count = restBuffers(head, body, tail, 0, bufs);
    DWORD sent = 0;
    // A single attempt that may take fewer bytes than offered; the caller keeps track of the rest.
    if (WSASend(impl_->sock.s, bufs, count, &sent, 0, nullptr, nullptr) == 0) return size_t(sent);
    const int e = WSAGetLastError();
    // A full send buffer is not a failure and does not mark the stream broken.
    if (e == WSAEWOULDBLOCK) return {};
    impl_->broken = systemError(e);
    return Result<size_t>::fail(*impl_->broken);
}

ReadResult Conn::readSome(std::span<uint8_t> buf) {
    for (;;) {
        // Length capped to fit recv's int parameter; a return of 0 means the peer finished
        // sending.
        const int n = recv(impl_->sock.s, reinterpret_cast<char*>(buf.data()),
                           static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)), 0);
        if (n >= 0) return ReadResult{static_cast<size_t>(n), std::nullopt};
        int e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK) {
            const Clock::time_point deadline{Clock::duration(impl_->readDeadline.load(std::memory_order_relaxed))};
            // No deadline waits without limit; otherwise for the milliseconds left.
            const DWORD ms =
                deadline == Clock::time_point::max() ? INFINITE : static_cast<DWORD>(msUntil(deadline));
            bool timedOut = false;
            // Any wake retries recv; a close or a passed deadline ends the read instead.
            if (Clock::now() < deadline && impl_->sock.wait(ms, timedOut)) continue;
            e = impl_->sock.closed ? WSAESHUTDOWN : WSAETIMEDOUT;
        }
        return ReadResult{0, systemError(e)};
    }
}

// Wakes every waiting task; the socket itself is closed in the destructor.
void Conn::close() { impl_->sock.close(); }

// ---- Listener -------------------------------------------------------------

// Unlike Linux, Windows goes on completing connections on a listening
// socket that was shut down, until its handle is closed; so a closed
// listener's handle is closed at once when no accept is under way, or by
// the accept that sees the close on its way out. Either way exactly once.
struct Listener::Impl {
    EventSocket sock;
    int port = 0;
    std::mutex mu;  // guards `accepting` and the handle's release
    // Number of tasks inside acceptOn; the handle is released only when it is zero.
    int accepting = 0;

    // Clears s after closing so EventSocket's destructor cannot close the handle a second time.
    void releaseIfIdle() {  // with mu held
        if (sock.closed && accepting == 0 && sock.s != INVALID_SOCKET) {
            closesocket(sock.s);
            sock.s = INVALID_SOCKET;
        }
    }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

namespace {

Result<std::shared_ptr<Conn>> acceptOn(Listener::Impl& li) {
    using R = Result<std::shared_ptr<Conn>>;
    for (;;) {
        // The accepted socket inherits the listener's event selection and non-blocking mode; init
        // below gives it its own event and event set.
        SOCKET s = ::accept(li.sock.s, nullptr, nullptr);
        if (s != INVALID_SOCKET) {
            auto impl = std::make_unique<Conn::Impl>();
            // On failure init has already stored s, so destroying impl closes it.
            if (!impl->sock.init(s, FD_READ | FD_WRITE | FD_CLOSE)) return R::fail(systemError(WSAGetLastError()));
            return std::make_shared<Conn>(std::move(impl));
        }
        const int e = WSAGetLastError();
        // Once closed, whatever the error, the caller sees the same WSAEINTR a close produces.
        if (li.sock.closed) return R::fail(systemError(WSAEINTR));  // any failure after close is the close
        if (e == WSAEWOULDBLOCK) {
            // Under load Wine has been seen to leave a pending connection
            // unsignalled for over ten seconds; asking again after a quarter
            // of a second bounds what a missed FD_ACCEPT can cost.
            bool timedOut = false;
            // Retries after an event or after 250 ms; false without a timeout means the listener
            // was closed.
            if (li.sock.wait(250, timedOut) || timedOut) continue;
            return R::fail(systemError(WSAEINTR));
        }
        // These retry instead of ending the accept task.
        if (e == WSAECONNRESET || e == WSAEINTR) continue;  // a client that gave up first
        return R::fail(systemError(e));
    }
}

}  // namespace

Result<std::shared_ptr<Conn>> Listener::accept() {
    using R = Result<std::shared_ptr<Conn>>;
    Impl& li = *impl_;
    {
        // Checking closed and counting under mu keeps close() from releasing the handle while this
        // accept uses it.
        std::lock_guard lk(li.mu);
        if (li.sock.closed) return R::fail(systemError(WSAEINTR));
        ++li.accepting;
    }
    auto r = acceptOn(li);
    // If close() came while accepting, the last accept to leave releases the handle.
    std::lock_guard lk(li.mu);
    --li.accepting;
    li.releaseIfIdle();
    return r;
}

// Releases the handle here only when no accept is under way; otherwise the leaving accept does it.
void Listener::close() {
    std::lock_guard lk(impl_->mu);
    impl_->sock.close();
    impl_->releaseIfIdle();
}
int Listener::port() const {
    return impl_->port;
}

std::string localHostName() {
    wchar_t name[256] = {};
    // Count of wide characters, one short of the buffer; on success it holds the name's length
    // without the terminator.
    DWORD size = 255;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
    // Returned as UTF-8; a failed lookup gives an empty string.
    return utf8FromWide(std::wstring_view(name, size));
}

bool isResourceShortage(const Error& err) {
    // Treated as running out of handles, buffers or memory rather than a fault of one connection.
    return err.code == WSAEMFILE || err.code == WSAENOBUFS || err.code == ERROR_NOT_ENOUGH_MEMORY ||
           err.code == ERROR_OUTOFMEMORY;
}

// ---- UDP ------------------------------------------------------------------

struct UdpSocket::Impl {
    EventSocket sock;
    int port = 0;
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::~UdpSocket() = default;

Failure UdpSocket::sendTo(std::span<const uint8_t> data, const std::string& address, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // Only a numeric IPv4 address is accepted; no name lookup happens here.
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return systemError(WSAEINVAL);
    // Checked once; unlike receive there is no retry loop.
    if (impl_->sock.closed) return systemError(WSAESHUTDOWN);
    if (::sendto(impl_->sock.s, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) == SOCKET_ERROR)
        return systemError(WSAGetLastError());
    return std::nullopt;
}

Result<UdpSocket::Datagram> UdpSocket::receive(std::span<uint8_t> buf) {
    for (;;) {
        if (impl_->sock.closed) return systemError(WSAESHUTDOWN);
        sockaddr_in from{};
        int len = sizeof from;
        const int n = ::recvfrom(impl_->sock.s, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                                 reinterpret_cast<sockaddr*>(&from), &len);
        const int e = n == SOCKET_ERROR ? WSAGetLastError() : 0;
        // WSAEMSGSIZE means the datagram was larger than buf: Winsock fills buf and drops the
        // rest, and this reports buf.size() bytes with no sign of the cut.
        if (n != SOCKET_ERROR || e == WSAEMSGSIZE) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            return Datagram{n == SOCKET_ERROR ? buf.size() : static_cast<size_t>(n), text};
        }
        // On UDP this reports an ICMP port-unreachable for an earlier send; it is skipped and the
        // receive goes on.
        if (e == WSAECONNRESET) continue;  // an earlier datagram of ours met a closed port
        if (e != WSAEWOULDBLOCK) return systemError(e);
        // Asked again after a second at most: Wine has been seen to leave a
        // socket's event unsignalled (see accept).
        bool timedOut = false;
        // An event or a one-second timeout tries recvfrom again; otherwise the socket was closed.
        if (!impl_->sock.wait(1000, timedOut) && !timedOut) return systemError(WSAESHUTDOWN);
    }
}

void UdpSocket::close() { impl_->sock.close(); }
int UdpSocket::port() const { return impl_->port; }

namespace {

Result<std::shared_ptr<UdpSocket>> openUdp(int port, bool bound) {
    using R = Result<std::shared_ptr<UdpSocket>>;
    startWinsock();
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return R::fail(systemError(WSAGetLastError()));
    auto impl = std::make_unique<UdpSocket::Impl>();
    UdpSocket::Impl* ui = impl.get();
    // init runs before owner is made so that, even when it fails, owner's destructor closes the
    // socket.
    const bool evented = ui->sock.init(s, FD_READ);
    auto owner = std::make_shared<UdpSocket>(std::move(impl));  // closes the socket on every way out
    if (!evented) return R::fail(systemError(WSAGetLastError()));
    const BOOL one = TRUE;
    const auto* on = reinterpret_cast<const char*>(&one);
    // The broadcaster stays unbound and its port() stays 0; sendto binds it implicitly.
    if (!bound) {
        if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, on, sizeof one) != 0) return R::fail(systemError(WSAGetLastError()));
        return owner;
    }
    // Every program binds the port with SO_REUSEADDR and each hears every
    // broadcast to it.
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, on, sizeof one) != 0) return R::fail(systemError(WSAGetLastError()));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return R::fail(systemError(WSAGetLastError()));
    int len = sizeof a;
    // With port 0 the system picks one; getsockname reads back which.
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) ui->port = ntohs(a.sin_port);
    return owner;
}

}  // namespace

Result<std::shared_ptr<UdpSocket>> bindUdp(int port) { return openUdp(port, true); }
Result<std::shared_ptr<UdpSocket>> openUdpBroadcaster() { return openUdp(0, false); }

Result<std::shared_ptr<Listener>> listenTcp(int port) {
    using R = Result<std::shared_ptr<Listener>>;
    startWinsock();
    // An IPv6 socket is tried first so one listener can serve both families; IPv4 alone is the
    // fallback.
    SOCKET s = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    const bool v6 = s != INVALID_SOCKET;
    if (!v6) s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return R::fail(systemError(WSAGetLastError()));
    auto impl = std::make_unique<Listener::Impl>();
    Listener::Impl* li = impl.get();
    // Held here so owner closes the socket on the failure returns before init.
    li->sock.s = s;
    auto owner = std::make_shared<Listener>(std::move(impl));

    sockaddr_storage ss{};
    int len;
    if (v6) {
        DWORD zero = 0;
        // Clearing V6ONLY lets IPv4 clients in as mapped addresses; its result is ignored, leaving
        // an IPv6-only listener if it fails.
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
        a->sin6_port = htons(static_cast<u_short>(port));
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
        a->sin_port = htons(static_cast<u_short>(port));
        len = sizeof *a;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(s, SOMAXCONN) != 0)
        return R::fail(systemError(WSAGetLastError()));
    len = sizeof ss;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        li->port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    li->sock.s = INVALID_SOCKET;  // init() takes it again with its events
    // Only FD_ACCEPT is selected; init also makes the listener non-blocking, which acceptOn relies
    // on to see WSAEWOULDBLOCK.
    if (!li->sock.init(s, FD_ACCEPT)) return R::fail(systemError(WSAGetLastError()));
    return owner;
}

// ---- dialling ---------------------------------------------------------------

namespace {

// One non-blocking connect attempt that must finish before `deadline`.
// select() reports a failed connect through the exception set on every
// Windows version (WSAPoll did not before Windows 10 2004).
Result<SOCKET> connectOne(const addrinfo* ai, Clock::time_point deadline) {
    SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == INVALID_SOCKET) return Result<SOCKET>::fail(systemError(WSAGetLastError()));
    u_long nb = 1;
    // Non-blocking so connect returns at once and the deadline is enforced by select.
    ioctlsocket(s, FIONBIO, &nb);
    // Stays 0 when connect succeeds immediately.
    int e = 0;
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
        e = WSAGetLastError();
        if (e == WSAEWOULDBLOCK) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            const DWORD ms = static_cast<DWORD>(msUntil(deadline));
            // Example: 2500 ms left gives tv of 2 s and 500000 µs. select ignores its first
            // argument on Windows.
            timeval tv{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
            const int r = select(0, nullptr, &writable, &failed, &tv);
            if (r == 0) {
                e = WSAETIMEDOUT;
            } else if (r < 0) {
                e = WSAGetLastError();
            } else {
                int soErr = 0, l = sizeof soErr;
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &l);
                // SO_ERROR wins; if it is 0 but the socket is in the exception set, the connect
                // counts as refused; otherwise it succeeded.
                e = soErr != 0 ? soErr : (FD_ISSET(s, &failed) ? WSAECONNREFUSED : 0);
            }
        }
    }
    if (e != 0) {
        // A failed attempt never leaks its socket.
        closesocket(s);
        return Result<SOCKET>::fail(systemError(e));
    }
    return s;
}

}  // namespace

void dialing::startSockets() {
    startWinsock();
}

Result<std::shared_ptr<Conn>> dialing::connectAddress(const addrinfo* ai, Clock::time_point deadline) {
    using R = Result<std::shared_ptr<Conn>>;
    auto c = connectOne(ai, deadline);
    if (!c.ok()) return R::fail(*c.err);
    auto impl = std::make_unique<Conn::Impl>();
    // init replaces the plain non-blocking mode with event selection for reads, writes and close.
    if (!impl->sock.init(c.value, FD_READ | FD_WRITE | FD_CLOSE)) return R::fail(systemError(WSAGetLastError()));
    return std::make_shared<Conn>(std::move(impl));
}

// getaddrinfo returns the Winsock code itself.
Error dialing::lookupFailure(int rc, int) {
    // The second argument is unused: rc is already a Winsock error code.
    return systemError(rc);
}
Error dialing::timedOut() {
    return systemError(WSAETIMEDOUT);
}
Error dialing::unreachable() {
    return systemError(WSAEHOSTUNREACH);
}

}  // namespace sharing
