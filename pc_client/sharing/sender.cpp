#include "sender.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <vector>

#include "http.h"
#include "ticker.h"

namespace sharing {

namespace {

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A frame as one receiver's connection carries it: the payload between a
// head and a tail of that connection's kind (a TCP frame header; a
// multipart part's header lines and the next boundary).
struct Wrapped {
    std::span<const uint8_t> head, body, tail;

    size_t size() const { return head.size() + body.size() + tail.size(); }
    // What is left after the first `at` bytes.
    Wrapped from(size_t at) const {
        Wrapped w = *this;
        for (auto* part : {&w.head, &w.body, &w.tail}) {
            const size_t skip = std::min(at, part->size());
            *part = part->subspan(skip);
            at -= skip;
        }
        return w;
    }
};

// The heads of one frame for both kinds of receiver, each made once per
// frame and only when a receiver of its kind takes the frame.
class FrameHeads {
public:
    explicit FrameHeads(size_t n) : n_(n), tcp_(frameHeader(static_cast<uint32_t>(n))) {}
    Wrapped wrap(bool browser, std::span<const uint8_t> body) {
        if (!browser) return {tcp_, body, {}};
        if (!part_) part_ = http::partHead(n_);
        return {bytesOf(*part_), body, bytesOf(http::kPartTail)};
    }

private:
    size_t n_;
    std::array<uint8_t, 4> tcp_;
    std::optional<std::string> part_;
};

}  // namespace

// One frame handed to the receivers that were keeping up: the capture task
// waits (bounded) until each of them has written it.
struct Sender::Round {
    std::mutex m;
    std::condition_variable cv;
    int pending = 0;

    void add() {
        std::lock_guard lk(m);
        ++pending;
    }
    void done() {
        {
            std::lock_guard lk(m);
            --pending;
        }
        cv.notify_all();
    }
    void waitUntil(Clock::time_point deadline) {
        std::unique_lock lk(m);
        cv.wait_until(lk, deadline, [&] { return pending <= 0; });
    }
};

// One receiver: its connection, its one-frame slot and its writer's state,
// guarded by `m`.
struct Sender::Client {
    enum class Offer { Now, Queued, Closed };

    std::shared_ptr<Conn> conn;
    bool browser = false;  // a web browser's stream (multipart parts)
    std::mutex m;
    std::condition_variable cv;
    FrameBytes next;                    // the newest frame the writer has not taken yet
    std::shared_ptr<Round> nextRound;   // the round that waits for `next`, if any
    // A frame the capture task began and the kernel did not take whole: the
    // writer finishes it, from byte `restAt`, before anything else.
    FrameBytes rest;
    size_t restAt = 0;
    Clock::time_point restSince;
    std::shared_ptr<Round> restRound;
    bool writing = false;               // a frame is being handed over, by the writer or the capture task
    bool closed = false;                // the writer must end
    // How long a frame takes it, smoothed over the last few: the kernel
    // takes a frame at once while its buffer has room and then makes the
    // writer wait for the peer, so single frames say little.
    std::chrono::nanoseconds frameCost{0};

    Client(std::shared_ptr<Conn> c, FrameBytes first, bool isBrowser)
        : conn(std::move(c)), browser(isBrowser), next(std::move(first)) {}

    // Offers `f`. A client that is idle with nothing waiting is keeping up:
    // it is marked as writing and the caller hands the frame over at once
    // (Now). Otherwise `f` replaces whatever frame waits in the slot for the
    // writer (Queued).
    Offer offer(const FrameBytes& f) {
        std::shared_ptr<Round> superseded;
        {
            std::lock_guard lk(m);
            if (closed) return Offer::Closed;
            if (!writing && !next) {
                writing = true;
                return Offer::Now;
            }
            superseded = std::move(nextRound);
            next = f;
        }
        if (superseded) superseded->done();
        cv.notify_one();
        return Offer::Queued;
    }

    // The caller's hand-over of an offered frame ended after `took`: whole,
    // or failed.
    void handedOver(std::chrono::nanoseconds took) {
        // Only `offer` gives the writer new work, and it wakes the writer
        // itself: nothing to wake here.
        std::lock_guard lk(m);
        writing = false;
        noteCost(took);
    }

    // The kernel took only the first `at` bytes of `f`: the writer finishes
    // it and then tells `round`.
    void leaveRest(const FrameBytes& f, size_t at, Clock::time_point since, const std::shared_ptr<Round>& round) {
        {
            std::lock_guard lk(m);
            if (!closed) {
                round->add();
                rest = f;
                restAt = at;
                restSince = since;
                restRound = round;
            }
        }
        cv.notify_one();
    }

    void noteCost(std::chrono::nanoseconds took) { frameCost = frameCost.count() == 0 ? took : (frameCost * 3 + took) / 4; }

    void close() {
        conn->close();
        std::shared_ptr<Round> abandoned[2];
        {
            std::lock_guard lk(m);
            closed = true;
            abandoned[0] = std::move(nextRound);
            abandoned[1] = std::move(restRound);
        }
        for (auto& r : abandoned)
            if (r) r->done();
        cv.notify_one();
    }
};

std::shared_ptr<Sender> NewSender(Sender::CaptureFn capture) { return std::make_shared<Sender>(std::move(capture)); }

Sender::Sender(CaptureFn c) : stopCh(std::make_shared<StopSignal>()), capture(std::move(c)) {}

void Sender::SetFrameInterval(std::chrono::nanoseconds d) { frameInterval = d; }

void Sender::SetLessWhenStill(bool on) { lessWhenStill = on; }

Failure Sender::Start(int64_t port) {
    auto ln = listenTcp(static_cast<int>(port));
    if (!ln.ok()) return ln.err;
    auto stop = std::make_shared<StopSignal>();
    {
        std::lock_guard lk(mu);
        listener = ln.value;
        listenPort = ln.value->port();
        stopCh = stop;
        stopped.store(false);
    }
    auto self = shared_from_this();
    const auto interval = frameInterval;
    const bool lessStill = lessWhenStill;
    Failure err = spawnTask(tasks, [self, l = ln.value, stop] { self->acceptLoop(l, stop, false); });
    if (!err)
        err = spawnTask(tasks, [self, stop, interval, lessStill] { self->captureLoop(stop, interval, lessStill); });
    if (err) {
        // No thread to spare: undo this start so no half of it keeps running.
        Stop();
        return err;
    }
    return std::nullopt;
}

Failure Sender::StartBrowsers(int64_t port) {
    if (port < 0 || port > 65535) return Error("no port " + std::to_string(port));
    auto ln = listenTcp(static_cast<int>(port));
    if (!ln.ok()) return ln.err;
    std::shared_ptr<StopSignal> stop;
    {
        std::lock_guard lk(mu);
        if (stopped.load()) {
            ln.value->close();
            return Error("not sending");
        }
        browserListener = ln.value;
        browserPort = ln.value->port();
        stop = stopCh;
    }
    Failure err = spawnTask(tasks, [self = shared_from_this(), l = ln.value, stop] { self->acceptLoop(l, stop, true); });
    if (err) {
        std::lock_guard lk(mu);
        ln.value->close();
        if (browserListener == ln.value) {
            browserListener.reset();
            browserPort = 0;
        }
    }
    return err;
}

int Sender::BrowserPort() {
    std::lock_guard lk(mu);
    return browserPort;
}

void Sender::Stop() {
    bool expected = false;
    if (!stopped.compare_exchange_strong(expected, true)) return;
    std::lock_guard lk(mu);
    stopCh->give();
    // The accept tasks hold their listeners until they leave; the last
    // owner closes the socket.
    for (auto* l : {&listener, &browserListener}) {
        if (*l) (*l)->close();
        l->reset();
    }
    browserPort = 0;
    for (auto& [_, c] : asking) c->close();
    asking.clear();
    for (auto& [_, c] : clients) c->close();
    clients.clear();
}

bool Sender::WaitForTasks(Clock::time_point deadline) { return tasks.waitIdle(deadline); }

int64_t Sender::ClientCount() {
    std::lock_guard lk(mu);
    return static_cast<int64_t>(clients.size());
}

int Sender::ListenPort() {
    std::lock_guard lk(mu);
    return listenPort;
}

void Sender::reportCount(int64_t count) {
    if (!OnConnChange) return;
    for (;;) {
        OnConnChange(count);
        std::lock_guard lk(mu);
        const auto now = static_cast<int64_t>(clients.size());
        if (now == count) return;
        count = now;
    }
}

void Sender::acceptLoop(std::shared_ptr<Listener> ln, std::shared_ptr<StopSignal> stop, bool browsers) {
    std::optional<Error> shortage;
    std::chrono::milliseconds backoff{0};
    for (;;) {
        auto acc = ln->accept();
        if (!acc.ok()) {
            if (stop->given()) return;
            if (!isResourceShortage(*acc.err)) {
                if (OnError) OnError(*acc.err);
                return;
            }
            // The connection waits in the backlog; try again once something
            // may have been released.
            if (!shortage) {
                shortage = acc.err;
                if (OnError) OnError(*acc.err);
            }
            backoff = backoff.count() == 0 ? kAcceptBackoffFirst : std::min(backoff * 2, kAcceptBackoffMax);
            if (stop->waitFor(backoff)) return;
            continue;
        }
        if (shortage) {
            if (OnAcceptResumed) OnAcceptResumed(*shortage);
            shortage.reset();
        }
        backoff = std::chrono::milliseconds{0};
        const bool taken = browsers ? startBrowser(std::move(acc.value), stop) : admit(std::move(acc.value), *stop);
        if (!taken && stop->given()) return;
    }
}

bool Sender::admit(std::shared_ptr<Conn> conn, const StopSignal& stop) {
    (void)conn->setNoDelay();
    (void)conn->setSendBuffer(kSendBufferBytes);
    std::shared_ptr<Client> c;
    {
        std::lock_guard lk(mu);
        if (stop.given() || clients.size() >= kMaxClients) {
            conn->close();
            return false;
        }
        c = std::make_shared<Client>(std::move(conn), lastFrame, false);
        clients.emplace(c.get(), c);
    }
    if (spawnTask(tasks, [self = shared_from_this(), c] { self->writerLoop(c); })) {
        drop(c);  // reports the count without it
        return false;
    }
    int64_t count;
    {
        std::lock_guard lk(mu);
        count = static_cast<int64_t>(clients.size());
    }
    reportCount(count);
    return true;
}

bool Sender::startBrowser(std::shared_ptr<Conn> conn, std::shared_ptr<StopSignal> stop) {
    {
        std::lock_guard lk(mu);
        if (stop->given()) {
            conn->close();
            return false;
        }
        if (browserConns >= kMaxBrowsers) {
            // Whatever the kernel takes at once; the accept task never waits.
            const std::string busy = http::errorResponse(503);
            (void)conn->writeSome({}, bytesOf(busy));
            conn->close();
            return false;
        }
        ++browserConns;
        asking.emplace(conn.get(), conn);
    }
    if (spawnTask(tasks, [self = shared_from_this(), conn, stop] { self->serveBrowser(conn, stop); })) {
        std::lock_guard lk(mu);
        --browserConns;
        asking.erase(conn.get());
        conn->close();
        return false;
    }
    return true;
}

void Sender::serveBrowser(std::shared_ptr<Conn> conn, std::shared_ptr<StopSignal> stop) {
    struct Leave {
        Sender& s;
        const Conn* conn;
        ~Leave() {
            std::lock_guard lk(s.mu);
            --s.browserConns;
            s.asking.erase(conn);
        }
    } leave{*this, conn.get()};

    (void)conn->setNoDelay();
    (void)conn->setSendBuffer(kSendBufferBytes);
    const auto start = Clock::now();
    conn->setReadDeadline(start + kRequestTimeout);
    conn->setWriteDeadline(start + kRequestTimeout);
    std::string got;
    std::optional<size_t> end;
    while (!(end = http::headEnd(got)) && got.size() <= http::kMaxHead) {
        uint8_t buf[2048];
        const auto r = conn->readSome(buf);
        if (r.err || r.n == 0) {
            // Time out, reset or a peer that left: nothing to answer.
            conn->close();
            return;
        }
        got.append(reinterpret_cast<const char*>(buf), r.n);
    }
    const http::Parsed req = end && *end <= http::kMaxHead ? http::parseRequest(std::string_view(got).substr(0, *end))
                                                           : http::Parsed{std::nullopt, 431};
    if (!req.request || req.request->route == http::Route::Page || req.request->head) {
        std::string reply;
        if (!req.request) reply = http::errorResponse(req.status);
        else if (req.request->route == http::Route::Page) reply = http::pageResponse(localHostName(), req.request->head);
        else reply = http::streamHead();
        (void)conn->writeAll(bytesOf(reply));
        conn->close();
        return;
    }
    // The stream: its head and first boundary, then frames as a receiver.
    const std::string head = http::streamHead() + std::string(http::kFirstBoundary);
    if (conn->writeAll(bytesOf(head))) {
        conn->close();
        return;
    }
    std::shared_ptr<Client> c;
    int64_t count;
    {
        std::lock_guard lk(mu);
        asking.erase(conn.get());
        if (stop->given() || clients.size() >= kMaxClients) {
            conn->close();
            return;
        }
        c = std::make_shared<Client>(conn, lastFrame, true);
        clients.emplace(c.get(), c);
        count = static_cast<int64_t>(clients.size());
    }
    reportCount(count);
    writerLoop(c);
}

void Sender::writerLoop(std::shared_ptr<Client> c) {
    for (;;) {
        FrameBytes f;
        size_t at = 0;
        Clock::time_point since;
        std::shared_ptr<Round> round;
        {
            std::unique_lock lk(c->m);
            c->cv.wait(lk, [&] { return c->closed || c->rest || (c->next && !c->writing); });
            if (c->closed) return;
            if (c->rest) {
                f = std::move(c->rest);
                at = c->restAt;
                since = c->restSince;
                round = std::move(c->restRound);
            } else {
                f = std::move(c->next);
                since = Clock::now();
                round = std::move(c->nextRound);
                c->writing = true;
            }
        }
        c->conn->setWriteDeadline(since + kWriteTimeout);
        FrameHeads heads(f->size());
        const Wrapped left = heads.wrap(c->browser, *f).from(at);
        const Failure err = c->conn->writeAll(left.head, left.body, left.tail);
        c->handedOver(Clock::now() - since);
        if (round) round->done();
        if (err) {
            drop(c);
            return;
        }
    }
}

void Sender::drop(const std::shared_ptr<Client>& c) {
    c->close();
    int64_t count;
    {
        std::lock_guard lk(mu);
        // A client that Stop already removed belongs to an ended start.
        if (clients.erase(c.get()) == 0) return;
        count = static_cast<int64_t>(clients.size());
    }
    reportCount(count);
}

void Sender::captureLoop(std::shared_ptr<StopSignal> stop, std::chrono::nanoseconds interval, bool lessWhenStill) {
    Ticker tick(interval);
    const auto waitAtMost = std::min<std::chrono::nanoseconds>(interval, kWriteTimeout);
    FrameBytes handedOut;
    Clock::time_point handedOutAt;
    while (tick.wait(*stop)) {
        if (stop->given()) return;
        if (ClientCount() == 0) continue;
        Result<FrameBytes> shot = capture ? capture() : Result<FrameBytes>::fail(Error("no capture installed"));
        if (!shot.ok() || !shot.value) {
            if (OnError) OnError(shot.err.value_or(Error("capture produced no picture")));
            continue;
        }
        const auto now = Clock::now();
        // Newcomers get the last frame from their own slot, so skipping a
        // repeat keeps no one waiting.
        const bool repeat = lessWhenStill && shot.value == handedOut;
        if (repeat && now - handedOutAt < kStillResend - kStillResendEarly) {
            if (WaitForChange) WaitForChange(handedOutAt + kStillResend, *stop);
            continue;
        }
        handedOut = shot.value;
        handedOutAt = now;
        const auto cost = broadcast(shot.value, waitAtMost);
        if (OnAfterFrame) OnAfterFrame(cost);
        // The screen stood still: no capture before it may have changed.
        if (repeat && WaitForChange) WaitForChange(handedOutAt + kStillResend, *stop);
    }
}

std::chrono::nanoseconds Sender::broadcast(const FrameBytes& data, std::chrono::nanoseconds waitAtMost) {
    const auto t0 = Clock::now();
    std::vector<std::shared_ptr<Client>> now;
    std::optional<std::chrono::nanoseconds> fastestLagging;
    {
        // Stored and handed out under one lock, so a newcomer's slot starts
        // with either this frame or an older one that this frame replaces:
        // frames on a connection never go backwards.
        std::lock_guard lk(mu);
        lastFrame = data;
        now.reserve(clients.size());
        for (auto& [_, c] : clients) {
            switch (c->offer(data)) {
            case Client::Offer::Now:
                now.push_back(c);
                break;
            case Client::Offer::Queued: {
                std::lock_guard clk(c->m);
                if (!fastestLagging || c->frameCost < *fastestLagging) fastestLagging = c->frameCost;
                break;
            }
            case Client::Offer::Closed:
                break;
            }
        }
    }
    if (now.empty()) return fastestLagging.value_or(std::chrono::nanoseconds{0});
    // The receivers that keep up have room for the frame in their send
    // buffers: hand it to each of them here, as far as the kernel takes it
    // without waiting, and leave only the rest to their writers. That
    // spares a thread wake-up per receiver and frame.
    FrameHeads heads(data->size());
    auto round = std::make_shared<Round>();
    for (auto& c : now) {
        const auto t = Clock::now();
        const Wrapped w = heads.wrap(c->browser, *data);
        const auto took = c->conn->writeSome(w.head, w.body, w.tail);
        if (took.ok() && took.value < w.size()) {
            c->leaveRest(data, took.value, t, round);
            continue;
        }
        c->handedOver(Clock::now() - t);
        if (!took.ok()) drop(c);
    }
    round->waitUntil(t0 + waitAtMost);
    return Clock::now() - t0;
}

}  // namespace sharing
