// The socket layer: the only place that speaks to the operating system's
// sockets (TCP streams, and UDP datagrams for finding senders). One implementation per platform (net_posix.cpp, net_win32.cpp)
// behind this header.
//
// Ownership rule: a Conn or Listener owns its descriptor and closes it
// exactly once, in its destructor, when no task holds it any more. close()
// only shuts the socket down: that wakes any task blocked in accept, read or
// write on it and makes every later call fail, while the descriptor number
// stays reserved, so it can never be reused under a task still holding it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "frame.h"

namespace sharing {

using Clock = std::chrono::steady_clock;

class Conn final : public Writer, public Reader {
public:
    struct Impl;
    explicit Conn(std::unique_ptr<Impl> impl);
    ~Conn() override;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Nagle's algorithm off.
    Failure setNoDelay();
    // TCP keep-alive probes after `idle` without traffic, every `interval`,
    // giving up after `count` unanswered ones: a peer that vanished without
    // a word (its host gone, or a connection it dropped while accepting)
    // then fails the next read instead of leaving it blocked for ever.
    // The probes carry no data.
    Failure setKeepAlive(std::chrono::seconds idle, std::chrono::seconds interval, int count);
    // Bounds the kernel's send buffer of this connection to about `bytes`
    // (the system may round it), so a peer that stops reading pins no more
    // than that much kernel memory.
    Failure setSendBuffer(int bytes);
    // Every later write must be handed over before `deadline`.
    void setWriteDeadline(Clock::time_point deadline);
    // Every later read must find data before `deadline`; past it a read
    // fails with the system's time-out error. No deadline at first.
    void setReadDeadline(Clock::time_point deadline);

    Failure writeAll(std::span<const uint8_t> data) override;
    // Writes `head`, `body` and `tail` as one gathered write (one system
    // call and, for small head and tail, no segments of their own), under
    // the same deadline and failure rules as writeAll; nothing is copied.
    Failure writeAll(std::span<const uint8_t> head, std::span<const uint8_t> body,
                     std::span<const uint8_t> tail = {});
    // Hands the kernel as much of `head`, `body` and `tail` as it takes at
    // once, without waiting: the number of bytes taken, 0 when the send
    // buffer is full. A failure breaks the connection as in writeAll; a
    // caller that took less than all finishes with writeAll on the rest.
    Result<size_t> writeSome(std::span<const uint8_t> head, std::span<const uint8_t> body,
                             std::span<const uint8_t> tail = {});
    ReadResult readSome(std::span<uint8_t> buf) override;

    // Shuts the socket down (idempotent); see the ownership rule above.
    void close();

private:
    std::unique_ptr<Impl> impl_;
};

class Listener {
public:
    struct Impl;
    explicit Listener(std::unique_ptr<Impl> impl);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Blocks until a connection arrives, or fails (also after close()).
    Result<std::shared_ptr<Conn>> accept();
    // Wakes a blocked accept; later accepts fail. Idempotent.
    void close();
    int port() const;  // the bound port (useful after listening on port 0)

private:
    std::unique_ptr<Impl> impl_;
};

// A UDP socket on IPv4 for small datagrams on the local network. The same
// ownership rule as above: close() wakes a blocked receive, the destructor
// releases the descriptor.
class UdpSocket {
public:
    struct Impl;
    explicit UdpSocket(std::unique_ptr<Impl> impl);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Sends one datagram to the dotted IPv4 `address` (a broadcast address
    // too) at `port`.
    Failure sendTo(std::span<const uint8_t> data, const std::string& address, int port);

    struct Datagram {
        size_t n = 0;      // bytes kept; one longer than the buffer is cut to it
        std::string from;  // the sender's dotted IPv4 address, as the system saw it
    };
    // Blocks until a datagram arrives, or fails (also after close()).
    Result<Datagram> receive(std::span<uint8_t> buf);
    // Wakes a blocked receive; later calls fail. Idempotent.
    void close();
    int port() const;  // the bound port; 0 when not bound

private:
    std::unique_ptr<Impl> impl_;
};

// Binds UDP `port` on every IPv4 address, sharing it with other sockets
// bound the same way (other programs on this machine), so that each of
// them hears every broadcast to the port; 0 lets the system pick.
Result<std::shared_ptr<UdpSocket>> bindUdp(int port);
// An unbound UDP socket that may send to broadcast addresses.
Result<std::shared_ptr<UdpSocket>> openUdpBroadcaster();

// True for a failure that says the system ran short of descriptors, buffers
// or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM and their Winsock forms): it
// passes once something is released, so it is worth waiting out.
bool isResourceShortage(const Error& err);

// Listens for TCP on all local addresses (IPv6 and IPv4 where the system
// allows one dual-stack socket) at `port`; 0 lets the system pick.
Result<std::shared_ptr<Listener>> listenTcp(int port);

// This machine's host name (UTF-8); empty if the system gives none.
std::string localHostName();

// Opens a TCP connection to `host`:`port` within `timeout`, name resolution
// included (a resolver that hangs is left behind on a helper thread); each
// resolved address is tried in turn in the time left.
Result<std::shared_ptr<Conn>> dialTcp(const std::string& host, int port, std::chrono::nanoseconds timeout);

}  // namespace sharing
