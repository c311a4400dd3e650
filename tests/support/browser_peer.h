// Test fixture: a web browser's side of the browser view over a plain
// socket (independent of the program's socket layer): send a request, read
// a response head, the parts of a multipart stream, or everything until
// the server closes.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "raw_socket.h"

namespace testsupport {

class BrowserPeer {
public:
    explicit BrowserPeer(int port, int rcvbuf = 0);
    ~BrowserPeer();
    BrowserPeer(const BrowserPeer&) = delete;
    BrowserPeer& operator=(const BrowserPeer&) = delete;

    bool ok() const { return fd_ != raw::kNoSock; }
    void close();
    bool send(const std::string& s);

    // Reads until `n` bytes are held; false on an end, a failure or the
    // time-out.
    bool fill(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Everything up to and including the first blank line, taken out.
    std::optional<std::string> head(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The first `n` bytes held, taken out.
    std::string take(size_t n);
    // Everything until the server closes; false if it did not in time.
    bool readToEnd(std::string& all, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // After the stream's head: one part's payload, its head checked for a
    // JPEG with a length; nothing on a broken stream or a time-out.
    // `tailOk` tells whether the next boundary followed the payload at once.
    std::optional<std::string> part(bool* tailOk = nullptr,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Asks for the stream and reads its head and first boundary; false if
    // the answer was not a 200 multipart stream.
    bool openStream(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Hands the socket over to the caller, with what was read past the last
    // thing taken; the peer is left closed.
    raw::Sock release(std::string& rest);

private:
    raw::Sock fd_;
    std::string buf_;
};

}  // namespace testsupport
