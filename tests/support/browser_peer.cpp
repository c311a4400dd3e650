/*
 * Gives a test the client side of an HTTP multipart stream over a raw socket. fill and readToEnd
 * append received bytes to buf_, and head, part and take cut them off the front, so bytes read
 * past one item stay in buf_ for the next call. openStream sends the request and consumes the
 * response head and the first boundary. After that, each part call consumes one JPEG part and the
 * boundary behind it. Each reading method turns its timeout into a deadline, so nested calls share
 * one time budget, and release hands over the socket with the unread bytes.
 */
#include "browser_peer.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Zero or negative once the deadline has passed; every caller treats that as a time-out.
std::chrono::milliseconds left(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

}  // namespace

BrowserPeer::BrowserPeer(int port, int rcvbuf) : fd_(raw::connectTo("127.0.0.1", port, rcvbuf)) {}

BrowserPeer::~BrowserPeer() { close(); }

// Resetting fd_ makes a second close, or the destructor after close or release, do nothing.
void BrowserPeer::close() {
    if (fd_ != raw::kNoSock) raw::closeSock(fd_);
    fd_ = raw::kNoSock;
}

bool BrowserPeer::send(const std::string& s) {
    // A short send counts as a failure, and the remainder is never retried.
    return ok() && raw::sendSome(fd_, s.data(), s.size()) == static_cast<long>(s.size());
}

// Returns true at once when buf_ already holds n bytes; bytes read before a failure stay in buf_.
bool BrowserPeer::fill(size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (buf_.size() < n) {
        const auto ms = left(deadline).count();
        if (ms <= 0 || !raw::waitReadable(fd_, static_cast<int>(ms))) return false;
        char b[65536];
        const long got = raw::recvSome(fd_, b, sizeof b);
        if (got <= 0) return false;
        buf_.append(b, static_cast<size_t>(got));
    }
    return true;
}

std::optional<std::string> BrowserPeer::head(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const size_t end = buf_.find("\r\n\r\n");
        if (end != std::string::npos) return take(end + 4);
        const auto ms = left(deadline);
        // Asking for one byte more than is held makes each pass read something new, e.g. 10 bytes
        // without a blank line gives fill(11).
        if (ms.count() <= 0 || !fill(buf_.size() + 1, ms)) return std::nullopt;
    }
}

std::string BrowserPeer::take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
}

// A recv of 0 or less ends the loop successfully; only a wait that runs out returns false, leaving
// `all` untouched and the bytes in buf_.
bool BrowserPeer::readToEnd(std::string& all, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto ms = left(deadline).count();
        if (ms <= 0 || !raw::waitReadable(fd_, static_cast<int>(ms))) return false;
        char b[65536];
        const long got = raw::recvSome(fd_, b, sizeof b);
        if (got <= 0) break;
        buf_.append(b, static_cast<size_t>(got));
    }
    all = take(buf_.size());
    return true;
}

std::optional<std::string> BrowserPeer::part(bool* tailOk, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    auto h = head(timeout);
    // rfind at position 0 is a prefix test: the part head must begin with this line.
    if (!h || h->rfind("Content-Type: image/jpeg\r\n", 0) != 0) return std::nullopt;
    const std::string lenKey = "Content-Length: ";
    const size_t at = h->find(lenKey);
    if (at == std::string::npos) return std::nullopt;
    const size_t n = std::stoul(h->substr(at + lenKey.size()));
    const std::string tail = "\r\n--frame\r\n";
    // Waits for the payload and the 11-byte boundary together, e.g. a length of 1000 needs 1011
    // bytes held.
    if (!fill(n + tail.size(), left(deadline))) return std::nullopt;
    std::string body = take(n);
    // The boundary bytes are taken whether they match or not, and the body is returned either way.
    const bool good = take(tail.size()) == tail;
    if (tailOk) *tailOk = good;
    return body;
}

raw::Sock BrowserPeer::release(std::string& rest) {
    rest = take(buf_.size());
    const raw::Sock s = fd_;
    fd_ = raw::kNoSock;
    return s;
}

bool BrowserPeer::openStream(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
    const auto h = head(timeout);
    if (!h || h->rfind("HTTP/1.1 200 OK\r\n", 0) != 0 ||
        h->find("Content-Type: multipart/x-mixed-replace; boundary=frame\r\n") == std::string::npos)
        return false;
    const std::string first = "--frame\r\n";
    // Consuming the first boundary here lets every later part() start at a part head.
    return fill(first.size(), left(deadline)) && take(first.size()) == first;
}

}  // namespace testsupport
