// Finding senders on the local network without typing an address. While
// sending, an Announcer broadcasts a small UDP datagram once a second on a
// fixed port; every running program keeps a Discovery listening on that
// port, and its list holds the senders heard in the last few seconds. The
// frame stream itself is untouched: a receiver that knows nothing of this
// keeps working.
//
// The datagram (all of it; anything else on the port is ignored):
//   0  4  magic "PCSA"
//   4  1  version, 1
//   5  2  the sender's TCP port, big-endian, not 0
//   7  1  the host name's length N, at most kMaxName
//   8  N  the host name, UTF-8 without control characters
// The address listed is the datagram's source address, never one it claims.
//
// Threads: Discovery and Announcer each run one task of their own, started
// by their constructor and ended (stopped and joined) by their destructor;
// Discovery::senders may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/stop_signal.h"
#include "net.h"

namespace sharing {

// The UDP port announcements go to.
inline constexpr int kAnnouncePort = 5003;
inline constexpr std::chrono::seconds kAnnounceEvery{1};
// A sender not heard for this long leaves the list.
inline constexpr std::chrono::seconds kHeardFor{5};
inline constexpr size_t kMaxHeard = 64;
inline constexpr size_t kMaxName = 64;
inline constexpr size_t kAnnounceHead = 8;

struct Announcement {
    int port = 0;
    std::string name;
};

// The datagram for a sender on TCP `port` (1–65535) named `name`; a longer
// name is cut at a character boundary to kMaxName bytes, and characters a
// list cannot show (invalid UTF-8, control characters) become '?'.
std::vector<uint8_t> encodeAnnouncement(int port, std::string_view name);
// The announcement in `datagram`, or nothing when it is not exactly one.
std::optional<Announcement> parseAnnouncement(std::span<const uint8_t> datagram);

struct HeardSender {
    std::string name;
    std::string address;  // where the datagram came from
    int port = 0;
    bool operator==(const HeardSender&) const = default;
};

// The senders heard lately, at most kMaxHeard (the one heard longest ago
// gives way). Each is keyed by address and port; the list shows those heard
// within kHeardFor, the first heard most recently on top, so the rows stay
// put while their senders go on announcing. Not thread-safe.
class HeardSenders {
public:
    using Clock = std::chrono::steady_clock;
    void heard(const std::string& address, const Announcement& a, Clock::time_point now);
    std::vector<HeardSender> current(Clock::time_point now) const;

private:
    struct Entry {
        std::string name;
        Clock::time_point first, last;
    };
    void forgetOld(Clock::time_point now);
    std::map<std::pair<std::string, int>, Entry> entries_;
};

class Discovery {
public:
    // Listens on UDP `port` (shared with the other programs on this
    // machine; 0: the system picks) and starts the listening task.
    static Result<std::unique_ptr<Discovery>> listen(int port);
    explicit Discovery(std::shared_ptr<UdpSocket> socket);
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    std::vector<HeardSender> senders(Clock::time_point now = Clock::now());
    int port() const { return socket_->port(); }

private:
    void run();
    std::shared_ptr<UdpSocket> socket_;
    StopSignal stop_;
    std::mutex mu_;  // guards heard_
    HeardSenders heard_;
    std::thread task_;
};

class Announcer {
public:
    // Where the datagrams go: dotted IPv4 broadcast (or unicast) addresses,
    // asked again before every round so a changed network is followed.
    using Targets = std::function<std::vector<std::string>()>;

    // Opens a broadcasting socket and starts announcing `a` on UDP `udpPort`
    // at once and then every kAnnounceEvery until destroyed. A target that
    // cannot be reached is skipped without a word.
    static Result<std::unique_ptr<Announcer>> start(int udpPort, Announcement a, Targets targets);
    Announcer(std::shared_ptr<UdpSocket> socket, int udpPort, Announcement a, Targets targets);
    ~Announcer();
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

private:
    void run(int udpPort, std::vector<uint8_t> datagram, Targets targets);
    std::shared_ptr<UdpSocket> socket_;
    StopSignal stop_;
    std::thread task_;
};

}  // namespace sharing
