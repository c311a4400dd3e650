#include "sender.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <vector>

#include "ticker.h"

namespace sharing {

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

    explicit Client(std::shared_ptr<Conn> c, FrameBytes first) : conn(std::move(c)), next(std::move(first)) {}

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
    Failure err = spawnTask(tasks, [self, l = ln.value, stop] { self->acceptLoop(l, stop); });
    if (!err)
        err = spawnTask(tasks, [self, stop, interval, lessStill] { self->captureLoop(stop, interval, lessStill); });
    if (err) {
        // No thread to spare: undo this start so no half of it keeps running.
        Stop();
        return err;
    }
    return std::nullopt;
}

void Sender::Stop() {
    bool expected = false;
    if (!stopped.compare_exchange_strong(expected, true)) return;
    std::lock_guard lk(mu);
    stopCh->give();
    if (listener) listener->close();
    // The accept task holds the listener until it leaves; the last owner
    // closes the socket.
    listener.reset();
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

void Sender::acceptLoop(std::shared_ptr<Listener> ln, std::shared_ptr<StopSignal> stop) {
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
        if (!admit(std::move(acc.value), *stop)) {
            if (stop->given()) return;
        }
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
        c = std::make_shared<Client>(std::move(conn), lastFrame);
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
        const auto head = frameHeader(static_cast<uint32_t>(f->size()));
        const std::span<const uint8_t> whole(*f);
        const Failure err = at < head.size() ? c->conn->writeAll(std::span(head).subspan(at), whole)
                                             : c->conn->writeAll({}, whole.subspan(at - head.size()));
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
    const auto head = frameHeader(static_cast<uint32_t>(data->size()));
    const size_t total = head.size() + data->size();
    auto round = std::make_shared<Round>();
    for (auto& c : now) {
        const auto t = Clock::now();
        const auto took = c->conn->writeSome(head, *data);
        if (took.ok() && took.value < total) {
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
