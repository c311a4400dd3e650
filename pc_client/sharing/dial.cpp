/*
 * dialTcp resolves host and port into an addrinfo list, then tries each address in order against
 * one deadline. It returns the first connection or the last failure. Names that are not numeric
 * addresses are looked up on a detached thread, so the wait can end at the deadline while
 * getaddrinfo is still running.
 */
#include "dial.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>

namespace sharing {

namespace {

// Owns an addrinfo list and frees it once. It is not copyable, so two owners never free the same
// list.
struct AddrList {
    addrinfo* head = nullptr;
    AddrList() = default;
    AddrList(const AddrList&) = delete;
    AddrList& operator=(const AddrList&) = delete;
    ~AddrList() {
        if (head) freeaddrinfo(head);
    }
};

// The result of one name lookup, shared between the dialler and the helper
// thread that may outlive it.
struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    int sysErr = 0;
    AddrList addrs;
};

// Resolves host:port before `deadline`. A numeric address needs no lookup.
Failure resolve(const std::string& host, const std::string& port, Clock::time_point deadline, AddrList& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &out.head) == 0) return std::nullopt;
    // Resetting head means the destructor frees only a list that a later step stores.
    out.head = nullptr;

    // The Lookup is shared with the thread. On a timeout the dialler returns, and the thread's
    // result is freed when the last owner lets go.
    auto lookup = std::make_shared<Lookup>();
    hints.ai_flags = AI_NUMERICSERV;
    try {
        std::thread([lookup, host, port, hints] {
            addrinfo* res = nullptr;
            const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
            // errno is per thread, so it is read right after the call, on the thread that made it.
            const int sysErr = errno;  // this thread's own
            std::lock_guard lk(lookup->mu);
            lookup->rc = rc;
            lookup->sysErr = sysErr;
            lookup->addrs.head = res;
            lookup->done = true;
            lookup->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return Error(e.code().message(), e.code().value());
    }
    std::unique_lock lk(lookup->mu);
    if (!lookup->cv.wait_until(lk, deadline, [&] { return lookup->done; })) return dialing::timedOut();
    if (lookup->rc != 0) return dialing::lookupFailure(lookup->rc, lookup->sysErr);
    // Ownership moves to `out`, and nulling the source keeps the list from being freed twice.
    out.head = lookup->addrs.head;
    lookup->addrs.head = nullptr;
    return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<Conn>> dialTcp(const std::string& host, int port, std::chrono::nanoseconds timeout) {
    using R = Result<std::shared_ptr<Conn>>;
    dialing::startSockets();
    const auto deadline = Clock::now() + timeout;
    AddrList addrs;
    if (auto err = resolve(host, std::to_string(port), deadline, addrs)) return R::fail(*err);
    // With an empty list this is the error returned; otherwise each failed address replaces it.
    Error last = dialing::unreachable();
    for (const addrinfo* ai = addrs.head; ai; ai = ai->ai_next) {
        if (Clock::now() >= deadline) {
            last = dialing::timedOut();
            break;
        }
        auto c = dialing::connectAddress(ai, deadline);
        if (c.ok()) return c;
        last = *c.err;
    }
    return R::fail(last);
}

}  // namespace sharing
