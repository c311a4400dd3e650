/*
 * Tests the discovery side of sharing: announcement datagrams are encoded and parsed exactly, a
 * table of heard senders orders and expires entries by the times it is given, and real UDP sockets
 * carry announcements from an Announcer to a listening Discovery. The pure tests drive
 * encodeAnnouncement, parseAnnouncement and HeardSenders with fixed time points, so no clock is
 * read. The loopback fixture opens one Discovery on a system-chosen port in SetUp and points each
 * Announcer at that port. waitUntil polls because a Discovery hears datagrams on its own, and the
 * test can only observe its senders() list.
 */
#include "sharing/discovery.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "tcp_peer.h"

using namespace sharing;
using namespace std::chrono_literals;
using testsupport::waitUntil;

namespace {

// Turns int literals into bytes so that hand-built datagrams can mix characters such as 'P' with
// small numbers.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Appends the raw name bytes after a hand-built head with no length check, so a head can claim a
// length that the name does or does not match.
std::vector<uint8_t> withName(std::vector<uint8_t> head, std::string_view name) {
    head.insert(head.end(), name.begin(), name.end());
    return head;
}

}  // namespace

TEST(Announcement, RoundTripsPortAndName) {
    const struct {
        int port;
        std::string name;
    } cases[] = {{5001, "pc-lab"}, {1, ""}, {65535, "教室电脑-3"}, {5001, std::string(kMaxName, 'x')}};
    for (const auto& c : cases) {
        const auto d = encodeAnnouncement(c.port, c.name);
        // The encoded size is the fixed head plus the name bytes, so nothing pads or terminates
        // the name.
        EXPECT_EQ(d.size(), kAnnounceHead + c.name.size());
        const auto a = parseAnnouncement(d);
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->port, c.port);
        EXPECT_EQ(a->name, c.name);
    }
}

TEST(Announcement, ALongOrUnshowableNameIsCutAndMendedWhenSent) {
    // 22 three-byte characters are 66 bytes: the 22nd does not fit whole.
    std::string chinese;
    // Each "机" is three UTF-8 bytes, so 21 of them take 63 bytes and the cut lands on a character
    // boundary rather than in the middle of one.
    for (int i = 0; i < 22; ++i) chinese += "机";
    // Mending happens on the sending side: each control byte such as newline or DEL, and each byte
    // of an invalid or truncated UTF-8 sequence, becomes one '?'. So the two-byte truncated lead
    // "\xe6\x9c" gives two.
    const struct {
        std::string name, sent;
    } cases[] = {
        {std::string(100, 'a'), std::string(kMaxName, 'a')},
        {chinese, chinese.substr(0, 63)},
        {"a\nb\x7f", "a?b?"},
        {"bad\xff\xfe", "bad??"},
        {"half\xe6\x9c", "half??"},
    };
    for (const auto& c : cases) {
        // The result goes through the parser, so each mended name must also pass the strict checks
        // that the next test applies.
        const auto a = parseAnnouncement(encodeAnnouncement(5001, c.name));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->name, c.sent);
    }
}

TEST(Announcement, AnythingButExactlyOneAnnouncementIsIgnored) {
    // The cases rely on this head layout, as the hand-built datagrams spell out: four magic bytes,
    // a version byte at index 4, a two-byte port at indexes 5 and 6, and then a name-length byte.
    const auto good = encodeAnnouncement(5001, "pc");
    auto longer = good;
    // Adding or removing one byte makes the datagram disagree with its own length byte, and it
    // must then be rejected rather than truncated or padded.
    longer.push_back('x');
    auto shorter = good;
    shorter.pop_back();
    auto otherMagic = good;
    otherMagic[0] = 'X';
    auto otherVersion = good;
    otherVersion[4] = 2;
    auto portZero = good;
    portZero[5] = portZero[6] = 0;
    const struct {
        const char* what;
        std::vector<uint8_t> d;
    } cases[] = {
        {"empty", {}},
        {"shorter than the head", bytes({'P', 'C', 'S', 'A', 1, 0x13})},
        {"a byte more than the length says", longer},
        {"a byte less", shorter},
        {"another magic", otherMagic},
        {"another version", otherVersion},
        {"port 0", portZero},
        {"longer than any announcement", withName(bytes({'P', 'C', 'S', 'A', 1, 0x13, 0x89, 200}), std::string(200, 'a'))},
        {"a name length over the limit", withName(bytes({'P', 'C', 'S', 'A', 1, 0x13, 0x89, 65}), std::string(65, 'a'))},
        {"invalid UTF-8", withName(bytes({'P', 'C', 'S', 'A', 1, 0x13, 0x89, 2}), "\xc3\x28")},
        {"an overlong form", withName(bytes({'P', 'C', 'S', 'A', 1, 0x13, 0x89, 2}), "\xc0\xaf")},
        {"a surrogate", withName(bytes({'P', 'C', 'S', 'A', 1, 0x13, 0x89, 3}), "\xed\xa0\x80")},
        {"a control character", withName(bytes({'P', 'C', 'S', 'A', 1, 0x13, 0x89, 3}), "a\x1b"
                                                                                          "b")},
        {"a NUL", withName(bytes({'P', 'C', 'S', 'A', 1, 0x13, 0x89, 1}), std::string(1, '\0'))},
    };
    // The parser rejects every kind of name the encoder would have mended to '?', so invalid
    // UTF-8, overlong forms, surrogates, control characters and NUL are refused on arrival.
    for (const auto& c : cases) EXPECT_FALSE(parseAnnouncement(c.d)) << c.what;
    // The untouched original still parses, so each failure above comes from its single change.
    EXPECT_TRUE(parseAnnouncement(good));
}

TEST(HeardSenders, NewestFirstStablePositionsForgottenAfterFiveSeconds) {
    using Clock = HeardSenders::Clock;
    const auto t0 = Clock::time_point{} + 1h;
    HeardSenders h;
    h.heard("10.0.0.1", {5001, "a"}, t0);
    h.heard("10.0.0.2", {5001, "b"}, t0 + 100ms);
    h.heard("10.0.0.1", {5001, "a2"}, t0 + 1s);  // heard again: renamed, stays in its row
    h.heard("10.0.0.1", {6001, "a"}, t0 + 1100ms);  // another port is another sender
    // Rows are keyed by address and port and keep the place they got when first heard, so they run
    // newest-first by first hearing. "a2" was last heard at 1 s, after "b", yet stays below it.
    std::vector<HeardSender> want{{"a", "10.0.0.1", 6001}, {"b", "10.0.0.2", 5001}, {"a2", "10.0.0.1", 5001}};
    EXPECT_EQ(h.current(t0 + 1200ms), want);
    // "b" was heard last at 0.1 s.
    want.erase(want.begin() + 1);
    // Expiry counts from the last hearing and includes the boundary: at exactly 0.1 s plus
    // kHeardFor, "b" is gone, while "a2", last heard at 1 s, remains.
    EXPECT_EQ(h.current(t0 + 100ms + kHeardFor), want);
    // At 1.1 s plus kHeardFor even the port 6001 row, heard exactly kHeardFor earlier, has
    // expired.
    EXPECT_TRUE(h.current(t0 + 1100ms + kHeardFor).empty());
}

TEST(HeardSenders, KeepsAtMostTheLimitDroppingTheOneHeardLongestAgo) {
    using Clock = HeardSenders::Clock;
    const auto t0 = Clock::time_point{} + 1h;
    HeardSenders h;
    for (size_t i = 0; i < kMaxHeard + 1; ++i)
        h.heard("10.0.1." + std::to_string(i), {5001, ""}, t0 + std::chrono::milliseconds(i));
    const auto now = h.current(t0 + 1s);
    ASSERT_EQ(now.size(), kMaxHeard);
    EXPECT_EQ(now.front().address, "10.0.1." + std::to_string(kMaxHeard));
    EXPECT_EQ(now.back().address, "10.0.1.1") << "10.0.1.0 gave way";
}

// Real datagrams over loopback.
struct DiscoveryOverLoopback : ::testing::Test {
#ifdef _WIN32
    // Windows sends nothing to 127.255.255.255; the same path unicast.
    const std::string target = "127.0.0.1";
#else
    // A broadcast within loopback reaches the fixture's socket the way a LAN broadcast reaches
    // other machines.
    const std::string target = "127.255.255.255";
#endif
    std::unique_ptr<Discovery> first;
    void SetUp() override {
        // Port 0 lets the system pick a free port, which port() reports for each Announcer.
        auto d = Discovery::listen(0);
        ASSERT_TRUE(d.ok()) << d.err->text;
        first = std::move(d.value);
    }
    std::unique_ptr<Announcer> announce(int tcpPort, const std::string& name) {
        // The target callback supplies the addresses to send to; this one always returns the
        // fixture's single target.
        auto a = Announcer::start(first->port(), {tcpPort, name}, [this] { return std::vector<std::string>{target}; });
        EXPECT_TRUE(a.ok());
        return std::move(a.value);
    }
};

TEST_F(DiscoveryOverLoopback, AnAnnouncingSenderIsListedWithItsSourceAddress) {
    auto a = announce(6123, "教室-1");
    ASSERT_TRUE(waitUntil([&] { return !first->senders().empty(); }, 20s));
    // The listed address comes from the datagram's source, not from the announcement, so loopback
    // yields 127.0.0.1.
    const std::vector<HeardSender> want{{"教室-1", "127.0.0.1", 6123}};
    EXPECT_EQ(first->senders(), want);
}

TEST_F(DiscoveryOverLoopback, MalformedDatagramsAreIgnoredAndListeningGoesOn) {
    auto raw = openUdpBroadcaster();
    ASSERT_TRUE(raw.ok());
    auto tooLong = encodeAnnouncement(7001, "x");
    tooLong.resize(2000, 'x');
    // The datagrams are too short, longer than any announcement, or carry another version. Each
    // send must succeed, so any rejection happens in the listener.
    for (const auto& d : {bytes({1, 2, 3}), tooLong, bytes({'P', 'C', 'S', 'A', 9, 0x1b, 0x59, 0})})
        ASSERT_FALSE(raw.value->sendTo(d, "127.0.0.1", first->port()));
    auto a = announce(6124, "ok");
    // The later good announcement still appears, so the bad datagrams neither stopped the
    // listening loop nor left an entry behind.
    ASSERT_TRUE(waitUntil([&] { return !first->senders().empty(); }, 20s));
    const std::vector<HeardSender> want{{"ok", "127.0.0.1", 6124}};
    EXPECT_EQ(first->senders(), want);
}

TEST_F(DiscoveryOverLoopback, AnnouncesAtOnceThenEverySecondAndNotAfterItIsGone) {
    auto listener = bindUdp(0);
    ASSERT_TRUE(listener.ok());
    std::atomic<int> rounds{0};
    // rounds counts calls to the target callback, which this test uses as its measure of
    // announcement rounds.
    auto a = Announcer::start(listener.value->port(), {6125, "going"}, [&] {
        ++rounds;
        return std::vector<std::string>{"127.0.0.1"};
    });
    ASSERT_TRUE(a.ok());
    std::array<uint8_t, 128> buf{};
    // Two datagrams must arrive, one at once and the next after a second, and receive blocks until
    // each does.
    for (int i = 0; i < 2; ++i) {
        auto got = listener.value->receive(buf);
        ASSERT_TRUE(got.ok());
        const auto ann = parseAnnouncement(std::span<const uint8_t>(buf.data(), got.value.n));
        ASSERT_TRUE(ann);
        EXPECT_EQ(ann->port, 6125);
    }
    // Destroying the Announcer must end its task, so that no further callback runs after this
    // point.
    a.value.reset();
    const int after = rounds.load();
    // A round would come within a second if the task had lived on.
    std::this_thread::sleep_for(kAnnounceEvery + 500ms);
    EXPECT_EQ(rounds.load(), after);
}

TEST_F(DiscoveryOverLoopback, ClosingWakesABlockedReceive) {
    auto sock = bindUdp(0);
    ASSERT_TRUE(sock.ok());
    std::atomic<bool> ended{false};
    std::thread t([&] {
        std::array<uint8_t, 16> buf{};
        // Once close runs, the receive on this thread must return an error instead of blocking
        // forever.
        EXPECT_FALSE(sock.value->receive(buf).ok());
        ended = true;
    });
    sock.value->close();
    EXPECT_TRUE(waitUntil([&] { return ended.load(); }, 20s));
    t.join();
}

#ifndef _WIN32
// Several programs on one machine share the port and each hears every
// broadcast.
TEST_F(DiscoveryOverLoopback, EveryListenerOnThePortHearsABroadcast) {
    // The second listener binds the very port of the first, which only works if that port is
    // shared.
    auto second = Discovery::listen(first->port());
    ASSERT_TRUE(second.ok()) << second.err->text;
    auto a = announce(6126, "both");
    EXPECT_TRUE(waitUntil([&] { return !first->senders().empty() && !second.value->senders().empty(); }, 20s));
}
#endif
