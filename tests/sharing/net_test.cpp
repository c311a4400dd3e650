/*
 * Tests the TCP layer over loopback. It covers listening on a chosen or system-picked port,
 * dialing by IPv4, IPv6 or host name, and the platform's own error texts. It also covers closing
 * that wakes blocked calls, write deadlines, and writeSome followed by writeAll resuming a frame
 * where the kernel stopped taking it. Expected error texts come from systemText, so the wording is
 * the platform's rather than a fixed string. TcpPeer stands in for a remote side that can refuse
 * to read, which lets writes stall.
 */
#include "sharing/net.h"

#include <gtest/gtest.h>

#include <thread>

#include "system_texts.h"
#include "tcp_peer.h"

using testsupport::SysErr;
using testsupport::systemText;
using namespace std::chrono_literals;
using sharing::Clock;
using sharing::dialTcp;
using sharing::listenTcp;
using testsupport::TcpPeer;

namespace {

TEST(Net, ListenOnPortZeroAndDialOverIPv4AndIPv6Loopback) {
    auto ln = listenTcp(0);
    ASSERT_TRUE(ln.ok()) << ln.err->text;
    const int port = ln.value->port();
    ASSERT_GT(port, 0);
    for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
        SCOPED_TRACE(host);
        auto c = dialTcp(host, port, 8s);
        ASSERT_TRUE(c.ok()) << c.err->text;
        auto a = ln.value->accept();
        ASSERT_TRUE(a.ok());
        const uint8_t msg[3] = {1, 2, 3};
        a.value->setWriteDeadline(Clock::now() + 2s);
        ASSERT_FALSE(a.value->writeAll(msg));
        uint8_t got[3];
        size_t n = 0;
        // readSome may return fewer bytes than asked for, so the loop keeps reading until all
        // three have arrived.
        while (n < 3) {
            auto r = c.value->readSome(std::span<uint8_t>(got + n, 3 - n));
            ASSERT_FALSE(r.err);
            ASSERT_GT(r.n, 0u);
            n += r.n;
        }
        EXPECT_EQ(got[2], 3);
    }
}

TEST(Net, SecondListenerOnTheSamePortFailsWithTheSystemText) {
    auto a = listenTcp(0);
    ASSERT_TRUE(a.ok());
    // Reusing the first listener's port must fail with the platform's address-in-use text.
    auto b = listenTcp(a.value->port());
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.err->text, systemText(SysErr::AddrInUse));
}

TEST(Net, DialFailuresCarryThePlatformText) {
    auto ln = listenTcp(0);
    const int port = ln.value->port();
    ln.value->close();
    ln.value.reset();  // nothing listens there any more
    // With nothing listening, the dial is refused, and the platform's refusal text is passed
    // through unchanged.
    auto refused = dialTcp("127.0.0.1", port, 8s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.err->text, systemText(SysErr::ConnRefused));

    // A host written in brackets is not unwrapped, so the attempt fails; the test only checks that
    // some text is given.
    auto bracketed = dialTcp("[::1]", port, 8s);
    ASSERT_FALSE(bracketed.ok());
    EXPECT_FALSE(bracketed.err->text.empty());
}

TEST(Net, CloseWakesABlockedAcceptAndABlockedRead) {
    auto ln = listenTcp(0);
    ASSERT_TRUE(ln.ok());
    sharing::Failure acceptErr;
    std::thread acceptor([&] { acceptErr = ln.value->accept().err; });
    // yield only gives the acceptor a chance to block first; close must wake accept whether it is
    // blocked yet or not.
    std::this_thread::yield();
    ln.value->close();
    acceptor.join();
    EXPECT_TRUE(acceptErr);
    EXPECT_FALSE(ln.value->accept().ok()) << "a closed listener stays closed";

    auto ln2 = listenTcp(0);
    auto c = dialTcp("127.0.0.1", ln2.value->port(), 8s);
    ASSERT_TRUE(c.ok());
    auto server = ln2.value->accept();
    // Starting from 99 bytes and no error means the check below fails unless the reader's result
    // replaced this value.
    sharing::ReadResult rr{99, std::nullopt};
    std::thread reader([&] {
        uint8_t b[16];
        rr = c.value->readSome(b);
    });
    c.value->close();
    reader.join();
    // Either an error or a zero-length read counts as having been woken.
    EXPECT_TRUE(rr.err || rr.n == 0);
}

TEST(Net, AClosedListenerTakesNoFurtherConnection) {
    auto ln = listenTcp(0);
    ASSERT_TRUE(ln.ok());
    const int port = ln.value->port();
    ln.value->close();  // still held: closed is not the same as gone
    TcpPeer late("127.0.0.1", port);
    // A late dial passes if it is refused outright, or if its connection is closed within 5 s
    // instead of waiting in the queue.
    EXPECT_TRUE(!late.ok() || late.waitClosed(5s)) << "a connection was left waiting on a closed listener";
}

TEST(Net, WriteDeadlineFailsAStalledWriteAndTheConnectionStaysFailed) {
    auto ln = listenTcp(0);
    TcpPeer peer("127.0.0.1", ln.value->port(), 4096);  // never reads
    ASSERT_TRUE(peer.ok());
    auto conn = ln.value->accept();
    ASSERT_TRUE(conn.ok());
    // 64 MiB is far more than the peer's buffers can hold while it does not read, so writeAll must
    // stall until the deadline.
    std::vector<uint8_t> big(64 << 20, 1);
    const auto start = Clock::now();
    conn.value->setWriteDeadline(start + 300ms);
    auto err = conn.value->writeAll(big);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, systemText(SysErr::TimedOut));
    EXPECT_LT(Clock::now() - start, 10s);
    // Part of the data may have left: nothing may follow it on this stream.
    conn.value->setWriteDeadline(Clock::now() + 10s);
    const uint8_t small[1] = {0};
    // A true result here is a failure: after a write has timed out part-way, the connection
    // refuses all later writes, even with a new deadline.
    EXPECT_TRUE(conn.value->writeAll(small));
}

TEST(Net, WriteSomeTakesWhatFitsAtOnceAndWriteAllFinishesTheRestInStep) {
    auto ln = listenTcp(0);
    TcpPeer peer("127.0.0.1", ln.value->port(), 4096);  // not reading yet
    ASSERT_TRUE(peer.ok());
    auto conn = ln.value->accept();
    ASSERT_TRUE(conn.ok());
    std::vector<uint8_t> body(8 << 20);
    // The byte pattern has no short period, so a chunk sent twice or skipped where writeSome
    // stopped would change the received frame.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + i / 251);
    const auto head = sharing::frameHeader(static_cast<uint32_t>(body.size()));
    const size_t total = head.size() + body.size();
    // Far more than the send buffer: the kernel takes part of it and the
    // call returns without waiting for the peer.
    const auto first = conn.value->writeSome(head, body);
    ASSERT_TRUE(first.ok()) << first.err->text;
    ASSERT_LE(first.value, total);
    // Worked split: if writeSome took 3 bytes, inHead is 3, so the rest starts at head byte 3 and
    // body byte 0. If it took 100000, inHead is 4 and the body resumes at byte 99996.
    const size_t inHead = std::min(first.value, head.size());
    std::thread reader([&] {
        auto got = peer.readFrame(30s);
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == body) << "the stream lost its step where the two writes met";
    });
    conn.value->setWriteDeadline(Clock::now() + 30s);
    // writeAll sends the unsent tail of the head and then the tail of the body, in that order, so
    // the reader sees one unbroken frame.
    EXPECT_FALSE(conn.value->writeAll(std::span<const uint8_t>(head).subspan(inHead),
                                      std::span<const uint8_t>(body).subspan(first.value - inHead)));
    reader.join();
    conn.value->close();
    // After close, even writeSome reports a failure instead of taking bytes.
    EXPECT_FALSE(conn.value->writeSome(head, body).ok());
}

TEST(Net, NoDescriptorIsLeftBehind) {
    // Fifty rounds of listen, dial, accept and close must leave the process's open descriptor
    // count exactly as it was.
    const int before = testsupport::openDescriptorCount();
    for (int i = 0; i < 50; ++i) {
        auto ln = listenTcp(0);
        auto c = dialTcp("127.0.0.1", ln.value->port(), 8s);
        auto a = ln.value->accept();
        a.value->close();
        c.value->close();
        ln.value->close();
    }
    EXPECT_EQ(testsupport::openDescriptorCount(), before);
}

}  // namespace
