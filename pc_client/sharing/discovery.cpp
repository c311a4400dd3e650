/*
 * Builds and checks the announcement datagrams, keeps the table of senders heard, and runs the
 * listening and announcing tasks. encodeAnnouncement and parseAnnouncement share the UTF-8 and
 * control-character tests, so any name the encoder writes passes the parser's showable test.
 * Discovery's task parses every datagram it receives and records it in heard_ under mu_, the same
 * lock senders() takes to read the list. Announcer encodes its datagram once, in the constructor,
 * and its task resends that same datagram every round.
 */
#include "discovery.h"

#include <algorithm>
#include <array>

namespace sharing {

namespace {

constexpr std::array<uint8_t, 4> kMagic{'P', 'C', 'S', 'A'};
constexpr uint8_t kVersion = 1;

// The length of the UTF-8 character starting `s` (at most `left` bytes
// available), or 0 when it is not a well-formed one.
size_t utf8Char(const uint8_t* s, size_t left) {
    const uint8_t c = s[0];
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    // 0xC0 and 0xC1 are excluded because they can only start an overlong two-byte form, and bytes
    // above 0xF4 would start values past U+10FFFF. Example: E2 82 AC gives cp 0x2, then 0x82, then
    // 0x20AC, so 3 is returned.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    // A sequence cut off by the end of the input counts as malformed.
    if (n > left) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // No two-byte overlong test is needed, since the lead-byte ranges already exclude those forms.
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    const bool invalid = cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
    return overlong || invalid ? 0 : n;
}

bool isControl(uint8_t c) { return c < 0x20 || c == 0x7F; }

// A name a list may show as it is: well-formed UTF-8, no control characters.
bool showable(std::span<const uint8_t> s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8Char(s.data() + i, s.size() - i);
        // Only single-byte characters are tested for control, so any well-formed multi-byte
        // character is accepted.
        if (n == 0 || (n == 1 && isControl(s[i]))) return false;
        i += n;
    }
    return true;
}

}  // namespace

std::vector<uint8_t> encodeAnnouncement(int port, std::string_view name) {
    std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
    out.push_back(kVersion);
    out.push_back(static_cast<uint8_t>((port >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(port & 0xFF));
    // Placeholder for the name length, filled in once the kept bytes are known.
    out.push_back(0);
    const auto* s = reinterpret_cast<const uint8_t*>(name.data());
    size_t kept = 0;
    for (size_t i = 0; i < name.size();) {
        size_t n = utf8Char(s + i, name.size() - i);
        // A malformed byte or a control character becomes one '?' and the scan moves on by one
        // byte, so each byte of a broken sequence gets its own '?'.
        const bool ok = n > 1 || (n == 1 && !isControl(s[i]));
        const size_t width = ok ? n : 1;
        // The loop stops before a character that would cross kMaxName, so no character is ever
        // split: with 63 bytes kept, a 3-byte character ends the name at 63.
        if (kept + width > kMaxName) break;
        if (ok) out.insert(out.end(), s + i, s + i + n);
        else out.push_back('?');
        kept += width;
        i += n ? n : 1;
    }
    // kept is at most kMaxName (64), so it fits the length byte.
    out[7] = static_cast<uint8_t>(kept);
    return out;
}

std::optional<Announcement> parseAnnouncement(std::span<const uint8_t> d) {
    // Only 8 to 72 bytes can hold a header plus a name of at most kMaxName.
    if (d.size() < kAnnounceHead || d.size() > kAnnounceHead + kMaxName) return std::nullopt;
    if (!std::equal(kMagic.begin(), kMagic.end(), d.begin()) || d[4] != kVersion) return std::nullopt;
    const int port = (d[5] << 8) | d[6];
    const size_t n = d[7];
    // The size must match the length byte exactly, so trailing bytes or a short name reject the
    // whole datagram.
    if (port == 0 || n > kMaxName || d.size() != kAnnounceHead + n) return std::nullopt;
    const auto name = d.subspan(kAnnounceHead);
    if (!showable(name)) return std::nullopt;
    return Announcement{port, std::string(name.begin(), name.end())};
}

void HeardSenders::forgetOld(Clock::time_point now) {
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.last >= kHeardFor; });
}

void HeardSenders::heard(const std::string& address, const Announcement& a, Clock::time_point now) {
    // Stale entries are dropped first so they never count toward kMaxHeard.
    forgetOld(now);
    const auto key = std::make_pair(address, a.port);
    auto it = entries_.find(key);
    // A known sender keeps its first time, so its row holds its place in current().
    if (it != entries_.end()) {
        it->second.name = a.name;
        it->second.last = now;
        return;
    }
    // When full, the entry with the oldest last time is evicted to make room.
    if (entries_.size() >= kMaxHeard) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                       [](const auto& x, const auto& y) { return x.second.last < y.second.last; });
        entries_.erase(oldest);
    }
    entries_.emplace(key, Entry{a.name, now, now});
}

std::vector<HeardSender> HeardSenders::current(Clock::time_point now) const {
    std::vector<std::pair<Clock::time_point, HeardSender>> live;
    for (const auto& [key, e] : entries_)
        if (now - e.last < kHeardFor) live.push_back({e.first, HeardSender{e.name, key.first, key.second}});
    // Newest first-heard on top; stable_sort keeps map order (address, then port) among ties.
    std::stable_sort(live.begin(), live.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<HeardSender> out;
    for (auto& [_, h] : live) out.push_back(std::move(h));
    return out;
}

// ---- Discovery ------------------------------------------------------------------

Result<std::unique_ptr<Discovery>> Discovery::listen(int port) {
    auto sock = bindUdp(port);
    if (!sock.ok()) return *sock.err;
    return std::make_unique<Discovery>(std::move(sock.value));
}

Discovery::Discovery(std::shared_ptr<UdpSocket> socket) : socket_(std::move(socket)) {
    task_ = std::thread([this] { run(); });
}

// The stop signal is given before close, so the failed receive that close causes sees the stop at
// once rather than after a one-second wait.
Discovery::~Discovery() {
    stop_.give();
    socket_->close();
    task_.join();
}

std::vector<HeardSender> Discovery::senders(Clock::time_point now) {
    std::lock_guard lk(mu_);
    return heard_.current(now);
}

void Discovery::run() {
    // One byte more than the longest announcement, so a longer datagram
    // shows as one.
    std::array<uint8_t, kAnnounceHead + kMaxName + 1> buf;
    for (;;) {
        auto got = socket_->receive(buf);
        if (!got.ok()) {
            // Closed by the destructor, or a failure that may pass (no
            // buffers): listening goes on a second later until stopped.
            if (stop_.waitFor(std::chrono::seconds(1))) return;
            continue;
        }
        const auto a = parseAnnouncement(std::span<const uint8_t>(buf.data(), got.value.n));
        if (!a) continue;
        std::lock_guard lk(mu_);
        // The source address comes from the socket, never from the datagram, and the time is taken
        // on receipt.
        heard_.heard(got.value.from, *a, Clock::now());
    }
}

// ---- Announcer ------------------------------------------------------------------

Result<std::unique_ptr<Announcer>> Announcer::start(int udpPort, Announcement a, Targets targets) {
    auto sock = openUdpBroadcaster();
    if (!sock.ok()) return *sock.err;
    return std::make_unique<Announcer>(std::move(sock.value), udpPort, std::move(a), std::move(targets));
}

Announcer::Announcer(std::shared_ptr<UdpSocket> socket, int udpPort, Announcement a, Targets targets)
    : socket_(std::move(socket)) {
    task_ = std::thread([this, udpPort, d = encodeAnnouncement(a.port, a.name), t = std::move(targets)]() mutable {
        run(udpPort, std::move(d), std::move(t));
    });
}

Announcer::~Announcer() {
    stop_.give();
    socket_->close();
    task_.join();
}

void Announcer::run(int udpPort, std::vector<uint8_t> datagram, Targets targets) {
    // do-while sends at once, before the first wait; targets() is asked again each round and send
    // failures are ignored.
    do {
        for (const auto& to : targets()) (void)socket_->sendTo(datagram, to, udpPort);
    } while (!stop_.waitFor(kAnnounceEvery));
}

}  // namespace sharing
