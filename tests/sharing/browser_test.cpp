// The browser side of the Sender, spoken to over plain sockets: the request
// parser's verdicts, the multipart stream (the same bytes as the TCP
// receivers get), the page and the errors, and the limits a LAN peer meets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "browser_peer.h"
#include "sharing/http.h"
#include "sharing/sender.h"
#include "system_texts.h"
#include "tcp_peer.h"

using namespace std::chrono_literals;
using sharing::Error;
using sharing::FrameBytes;
using sharing::Result;
using sharing::Sender;
using Browser = testsupport::BrowserPeer;
using testsupport::TcpPeer;
using testsupport::waitUntil;
namespace http = sharing::http;

namespace {

// Each head is first cut by headEnd, then parsed. A status of 404, 405, 505, 400 or 431 means no
// request came out.
TEST(HttpRequest, RoutesTheTwoPathsAndAnswersEverythingElseWithAStatus) {
    struct Case {
        const char* what;
        std::string head;
        int status;  // 0: a request
        http::Route route = http::Route::Page;
        bool headOnly = false;
    };
    const Case cases[] = {
        {"page", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, http::Route::Page},
        {"stream", "GET /stream HTTP/1.1\r\nHost: x\r\nUser-Agent: a b c\r\n\r\n", 0, http::Route::Stream},
        {"query ignored", "GET /stream?t=1 HTTP/1.0\r\n\r\n", 0, http::Route::Stream},
        {"HEAD", "HEAD / HTTP/1.1\r\n\r\n", 0, http::Route::Page, true},
        {"bare LF lines", "GET / HTTP/1.1\nHost: x\n\n", 0, http::Route::Page},
        {"other path", "GET /favicon.ico HTTP/1.1\r\n\r\n", 404},
        {"path prefix only", "GET /streams HTTP/1.1\r\n\r\n", 404},
        {"other method", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
        {"lower-case method is another method", "get / HTTP/1.1\r\n\r\n", 405},
        {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", 505},
        {"no version", "GET /\r\n\r\n", 400},
        {"two spaces", "GET  / HTTP/1.1\r\n\r\n", 400},
        {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
        {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        {"folded header", "GET / HTTP/1.1\r\nA: b\r\n  c\r\n\r\n", 400},
        {"control byte in target", std::string("GET /\x01 HTTP/1.1\r\n\r\n"), 400},
        {"garbage", std::string("\x16\x03\x01\x02\x00\r\n\r\n", 9), 400},
        {"too long", "GET / HTTP/1.1\r\nA: " + std::string(http::kMaxHead, 'a') + "\r\n\r\n", 431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto end = http::headEnd(c.head);
        ASSERT_TRUE(end);
        // headEnd must point just past the blank line, so the whole head, terminator included, is
        // consumed.
        EXPECT_EQ(*end, c.head.size());
        const http::Parsed p = http::parseRequest(std::string_view(c.head).substr(0, *end));
        EXPECT_EQ(p.status, c.status);
        ASSERT_EQ(p.request.has_value(), c.status == 0);
        if (p.request) {
            EXPECT_EQ(p.request->route, c.route);
            EXPECT_EQ(p.request->head, c.headOnly);
        }
    }
    // Without a blank line, or with no input at all, there is no end yet.
    EXPECT_FALSE(http::headEnd("GET / HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_FALSE(http::headEnd(""));
}

TEST(HttpPage, IsSelfContainedAndEscapesTheHostName) {
    // The host name holds each of < > & ", so each escape shows in the title.
    const std::string page = http::viewerPage("pc<1>&\"");
    EXPECT_NE(page.find("<title>pc&lt;1&gt;&amp;&quot; 的屏幕</title>"), std::string::npos);
    EXPECT_NE(page.find("src=\"/stream\""), std::string::npos);
    // Finding no "http" anywhere means the page links to no outside resource.
    EXPECT_EQ(page.find("http"), std::string::npos) << "nothing from elsewhere";
    EXPECT_EQ(page.find("<script src"), std::string::npos);
}

// A Sender whose capture gives numbered payloads, with its browser side on.
struct BrowserRig {
    // Counts captures. The count becomes each payload's sequence number.
    std::atomic<uint64_t> captures{0};
    std::atomic<size_t> payloadSize{64};
    std::shared_ptr<Sender> s;

    explicit BrowserRig(std::chrono::nanoseconds interval = 5ms) {
        // Each payload is filled with the low byte of n, and its first 8 bytes carry n big-endian.
        // For n = 258, bytes 0 to 5 are 0, byte 6 is 1, byte 7 is 2, and the rest are 2.
        s = sharing::NewSender([this]() -> Result<FrameBytes> {
            const uint64_t n = ++captures;
            auto v = std::make_shared<std::vector<uint8_t>>(payloadSize.load(), static_cast<uint8_t>(n));
            for (int i = 0; i < 8; ++i) (*v)[size_t(i)] = static_cast<uint8_t>(n >> (56 - 8 * i));
            return FrameBytes(v);
        });
        s->SetFrameInterval(interval);
    }
    // Stop, then wait until the Sender's tasks have let go of their shared_ptr copies, so none
    // outlives the rig.
    ~BrowserRig() {
        s->Stop();
        EXPECT_TRUE(waitUntil([&] { return s.use_count() == 1; }, 30s)) << "the Sender's tasks did not end";
    }
    // Start and StartBrowsers return an error only on failure. Port 0 lets the system choose a
    // port.
    bool start() { return !s->Start(0) && !s->StartBrowsers(0); }
    int browserPort() { return s->BrowserPort(); }
};

// Reads the big-endian sequence number back out of a payload's first 8 bytes.
uint64_t seqOf(const std::string& p) {
    uint64_t s = 0;
    for (int i = 0; i < 8; ++i) s = (s << 8) | uint8_t(p[size_t(i)]);
    return s;
}

TEST(SenderBrowsers, AStreamCarriesEachFrameAsAPartWithTheBytesTheTcpReceiverGets) {
    BrowserRig rig;
    ASSERT_TRUE(rig.start());
    TcpPeer tcp("127.0.0.1", rig.s->ListenPort());
    Browser b(rig.browserPort());
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(b.send("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto h = b.head();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *h;
    EXPECT_NE(h->find("Content-Type: multipart/x-mixed-replace; boundary=frame\r\n"), std::string::npos);
    // The stream opens with the first boundary before any part.
    ASSERT_TRUE(b.fill(http::kFirstBoundary.size()));
    EXPECT_EQ(b.take(http::kFirstBoundary.size()), http::kFirstBoundary);
    // The count is 2: the TCP receiver plus this browser.
    EXPECT_TRUE(waitUntil([&] { return rig.s->ClientCount() == 2; })) << "a browser is a receiver like the others";

    // The TCP receiver's frames, by sequence number; every part must be
    // one of them, byte for byte.
    std::map<uint64_t, std::vector<uint8_t>> tcpFrames;
    std::vector<std::string> parts;
    for (int i = 0; i < 20; ++i) {
        bool tailOk = false;
        auto p = b.part(&tailOk);
        ASSERT_TRUE(p);
        EXPECT_TRUE(tailOk) << "each part ends with the next boundary at once";
        parts.push_back(*p);
    }
    // Reads TCP frames until one is newer than the last browser part, at most 400. Each receiver
    // may skip frames, so the two sets need not be equal.
    for (int i = 0; i < 400 && tcpFrames.size() < 400; ++i) {
        auto f = tcp.readFrame();
        ASSERT_TRUE(f);
        const uint64_t seq = seqOf(std::string(f->begin(), f->end()));
        tcpFrames[seq] = *f;
        if (seq > seqOf(parts.back())) break;
    }
    int matched = 0;
    for (const auto& p : parts) {
        auto it = tcpFrames.find(seqOf(p));
        if (it == tcpFrames.end()) continue;
        EXPECT_EQ(std::string(it->second.begin(), it->second.end()), p);
        ++matched;
    }
    // Only parts the TCP side also saw can be compared, but there must be at least one.
    EXPECT_GT(matched, 0) << "the two kinds of receiver saw frames in common";
    // Sequence numbers strictly increase: a part may skip frames but never repeats or goes back.
    for (size_t i = 1; i < parts.size(); ++i) EXPECT_GT(seqOf(parts[i]), seqOf(parts[i - 1])) << "newest first, never back";
    b.close();
    EXPECT_TRUE(waitUntil([&] { return rig.s->ClientCount() == 1; })) << "a browser that left is dropped";
}

TEST(SenderBrowsers, ThePageAndTheAnswersToEverythingElse) {
    // An hour between captures means frames hardly ever come, so the answers are not mixed with
    // stream data.
    BrowserRig rig(1h);
    ASSERT_TRUE(rig.start());
    struct Case {
        const char* what;
        std::string request;
        std::string statusLine;
        std::string inHead;
        bool body;
    };
    const Case cases[] = {
        {"page", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "Content-Type: text/html; charset=utf-8", true},
        {"page head only", "HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "Content-Length: ", false},
        {"stream head only", "HEAD /stream HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "multipart/x-mixed-replace", false},
        {"unknown path", "GET /admin HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "Connection: close", true},
        {"other method", "DELETE / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "Allow: GET, HEAD", true},
        {"garbage", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request", "Connection: close", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Browser b(rig.browserPort());
        ASSERT_TRUE(b.send(c.request));
        std::string all;
        ASSERT_TRUE(b.readToEnd(all)) << "answered and closed";
        const size_t end = all.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(all.rfind(c.statusLine + "\r\n", 0), 0u) << all.substr(0, 80);
        EXPECT_NE(all.substr(0, end).find(c.inHead), std::string::npos);
        // A body exists exactly when bytes follow the blank line.
        EXPECT_EQ(all.size() > end + 4, c.body);
    }
    Browser page(rig.browserPort());
    ASSERT_TRUE(page.send("GET / HTTP/1.1\r\n\r\n"));
    std::string all;
    ASSERT_TRUE(page.readToEnd(all));
    EXPECT_NE(all.find("<title>" + sharing::localHostName() + " 的屏幕</title>"), std::string::npos);
    // Page and error requests leave no receiver behind.
    EXPECT_EQ(rig.s->ClientCount(), 0) << "only streams count as receivers";
}

TEST(SenderBrowsers, AHeadTooLargeOrTooSlowIsCutOff) {
    BrowserRig rig(1h);
    ASSERT_TRUE(rig.start());
    Browser big(rig.browserPort());
    // The head never ends, but it already exceeds kMaxHead, so 431 comes back without waiting for
    // a terminator.
    ASSERT_TRUE(big.send("GET / HTTP/1.1\r\nX: " + std::string(http::kMaxHead + 100, 'a')));
    std::string all;
    ASSERT_TRUE(big.readToEnd(all));
    EXPECT_EQ(all.rfind("HTTP/1.1 431 ", 0), 0u) << all.substr(0, 60);

    // One byte now and then, never a whole head: closed once the time is up.
    Browser slow(rig.browserPort());
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(slow.send("G"));
    std::atomic<bool> done{false};
    // Sends a byte every 200 ms so the connection is never idle. The cut must come from the
    // overall kRequestTimeout, checked here with 1 s of slack.
    std::thread dribble([&] {
        while (!done && slow.send("X")) std::this_thread::sleep_for(200ms);
    });
    EXPECT_TRUE(slow.readToEnd(all, 60s)) << "closed";
    done = true;
    dribble.join();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, Sender::kRequestTimeout - 1s);
    // A timed-out head gets no answer at all, only the close.
    EXPECT_EQ(all, "") << "nothing to answer";
}

TEST(SenderBrowsers, PastTheLimitABrowserIsTurnedAwayWith503) {
    BrowserRig rig(1h);
    ASSERT_TRUE(rig.start());
    std::vector<std::unique_ptr<Browser>> idle;
    // kMaxBrowsers connections that never send a request fill every slot. The extra one gets 503
    // without sending anything.
    for (size_t i = 0; i < Sender::kMaxBrowsers; ++i) {
        idle.push_back(std::make_unique<Browser>(rig.browserPort()));
        ASSERT_TRUE(idle.back()->ok());
    }
    Browser extra(rig.browserPort());
    std::string all;
    ASSERT_TRUE(extra.readToEnd(all));
    EXPECT_EQ(all.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << all.substr(0, 60);
    // Once the idle ones are gone, browsers are served again.
    idle.clear();
    // Retried, because the slots free up only once the Sender notices the idle connections closed.
    EXPECT_TRUE(waitUntil([&] {
        Browser b(rig.browserPort());
        std::string page;
        return b.send("GET / HTTP/1.1\r\n\r\n") && b.readToEnd(page) && page.rfind("HTTP/1.1 200", 0) == 0;
    }, 30s));
}

TEST(SenderBrowsers, ABrowserThatNeverReadsHoldsBackNoOtherReceiver) {
    BrowserRig rig(20ms);
    // 200 KiB payloads against a 4096-byte receive buffer make the stalled browser's socket fill
    // within a few frames.
    rig.payloadSize = 200 * 1024;
    ASSERT_TRUE(rig.start());
    Browser stalled(rig.browserPort(), 4096);
    ASSERT_TRUE(stalled.send("GET /stream HTTP/1.1\r\n\r\n"));
    Browser reading(rig.browserPort());
    ASSERT_TRUE(reading.openStream());
    TcpPeer tcp("127.0.0.1", rig.s->ListenPort());
    ASSERT_TRUE(waitUntil([&] { return rig.s->ClientCount() == 3; }));
    // Both keep getting new frames while the stalled one is still connected
    // (it is dropped only once a frame of its own has waited past the
    // write time-out).
    uint64_t lastTcp = 0, lastPart = 0;
    for (int i = 0; i < 30; ++i) {
        auto f = tcp.readFrame();
        ASSERT_TRUE(f);
        // Only the 8-byte sequence prefix is decoded.
        const uint64_t seq = seqOf(std::string(f->begin(), f->begin() + 8));
        EXPECT_GT(seq, lastTcp);
        lastTcp = seq;
        auto p = reading.part();
        ASSERT_TRUE(p);
        EXPECT_GT(seqOf(*p), lastPart);
        lastPart = seqOf(*p);
    }
    // The stalled browser goes only after one of its own frames has waited past the write
    // time-out.
    EXPECT_TRUE(waitUntil([&] { return rig.s->ClientCount() == 2; }, 30s)) << "the stalled browser is dropped";
}

TEST(SenderBrowsers, StopEndsTheBrowserSideAndABusyPortLeavesTheTcpSideRunning) {
    // holder keeps a port busy, so StartBrowsers on that port fails with address-in-use.
    auto holder = sharing::listenTcp(0);
    ASSERT_TRUE(holder.ok());
    {
        BrowserRig rig;
        ASSERT_FALSE(rig.s->Start(0));
        const auto err = rig.s->StartBrowsers(holder.value->port());
        ASSERT_TRUE(err);
        // The error text is the system's own text for that error.
        EXPECT_EQ(err->text, testsupport::systemText(testsupport::SysErr::AddrInUse));
        EXPECT_EQ(rig.s->BrowserPort(), 0);
        TcpPeer tcp("127.0.0.1", rig.s->ListenPort());
        EXPECT_TRUE(tcp.readFrame()) << "the TCP side goes on";
    }
    BrowserRig rig;
    ASSERT_TRUE(rig.start());
    Browser b(rig.browserPort());
    ASSERT_TRUE(b.send("GET /stream HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(b.head());
    Browser asking(rig.browserPort());  // connected, no request yet
    ASSERT_TRUE(asking.ok());
    const int port = rig.browserPort();
    // After Stop, readToEnd returns true once the Sender closes each connection, whether it was
    // streaming or still sending its request.
    rig.s->Stop();
    std::string rest;
    EXPECT_TRUE(b.readToEnd(rest)) << "the stream ends";
    EXPECT_TRUE(asking.readToEnd(rest)) << "a request being read ends too";
    EXPECT_EQ(rig.s->BrowserPort(), 0);
    Browser late(port);
    // Passes if connecting fails, sending fails, or no head arrives within 2 s.
    EXPECT_FALSE(late.ok() && late.send("GET / HTTP/1.1\r\n\r\n") && late.head(2s)) << "nothing serves after Stop";
}

}  // namespace
