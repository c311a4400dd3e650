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
    std::shared_ptr<Conn> conn;
    std::mutex m;
    std::condition_variable cv;
    FrameBytes next;                    // the newest frame the writer has not taken yet
    std::shared_ptr<Round> nextRound;   // the round that waits for `next`, if any
    bool writing = false;               // the writer is handing a frame over
    bool closed = false;                // the writer must end
    // How long a frame takes it, smoothed over the last few: the kernel
    // takes a frame at once while its buffer has room and then makes the
    // writer wait for the peer, so single frames say little.
    std::chrono::nanoseconds frameCost{0};

    explicit Client(std::shared_ptr<Conn> c, FrameBytes first) : conn(std::move(c)), next(std::move(first)) {}

    // Puts `f` in the slot in place of any frame still waiting there. A
    // writer that was idle is keeping up: it joins `round`. Returns whether
    // it joined.
    bool post(const FrameBytes& f, const std::shared_ptr<Round>& round) {
        std::shared_ptr<Round> superseded;
        bool joined = false;
        {
            std::lock_guard lk(m);
            if (closed) return false;
            superseded = std::move(nextRound);
            joined = !writing && !next;
            next = f;
            if (joined) {
                round->add();
                nextRound = round;
            }
        }
        if (superseded) superseded->done();
        cv.notify_one();
        return joined;
    }

    void close() {
        conn->close();
        std::shared_ptr<Round> abandoned;
        {
            std::lock_guard lk(m);
            closed = true;
            abandoned = std::move(nextRound);
        }
        if (abandoned) abandoned->done();
        cv.notify_one();
    }
};

std::shared_ptr<Sender> NewSender(Sender::CaptureFn capture) { return std::make_shared<Sender>(std::move(capture)); }

Sender::Sender(CaptureFn c) : stopCh(std::make_shared<StopSignal>()), capture(std::move(c)) {}

void Sender::SetFrameInterval(std::chrono::nanoseconds d) { frameInterval = d; }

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
    Failure err = spawnTask(tasks, [self, l = ln.value, stop] { self->acceptLoop(l, stop); });
    if (!err) err = spawnTask(tasks, [self, stop, interval] { self->captureLoop(stop, interval); });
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
        std::shared_ptr<Round> round;
        {
            std::unique_lock lk(c->m);
            c->cv.wait(lk, [&] { return c->closed || c->next; });
            if (c->closed) return;
            f = std::move(c->next);
            round = std::move(c->nextRound);
            c->writing = true;
        }
        const auto t0 = Clock::now();
        c->conn->setWriteDeadline(t0 + kWriteTimeout);
        const auto head = frameHeader(static_cast<uint32_t>(f->size()));
        const Failure err = c->conn->writeAll(head, *f);
        {
            std::lock_guard lk(c->m);
            c->writing = false;
            const std::chrono::nanoseconds took = Clock::now() - t0;
            c->frameCost = c->frameCost.count() == 0 ? took : (c->frameCost * 3 + took) / 4;
        }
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

void Sender::captureLoop(std::shared_ptr<StopSignal> stop, std::chrono::nanoseconds interval) {
    Ticker tick(interval);
    const auto waitAtMost = std::min<std::chrono::nanoseconds>(interval, kWriteTimeout);
    while (tick.wait(*stop)) {
        if (stop->given()) return;
        if (ClientCount() == 0) continue;
        Result<FrameBytes> shot = capture ? capture() : Result<FrameBytes>::fail(Error("no capture installed"));
        if (!shot.ok() || !shot.value) {
            if (OnError) OnError(shot.err.value_or(Error("capture produced no picture")));
            continue;
        }
        const auto cost = broadcast(shot.value, waitAtMost);
        if (OnAfterFrame) OnAfterFrame(cost);
    }
}

std::chrono::nanoseconds Sender::broadcast(const FrameBytes& data, std::chrono::nanoseconds waitAtMost) {
    const auto t0 = Clock::now();
    auto round = std::make_shared<Round>();
    bool anyKeepingUp = false;
    std::optional<std::chrono::nanoseconds> fastestLagging;
    {
        // Stored and handed out under one lock, so a newcomer's slot starts
        // with either this frame or an older one that this frame replaces:
        // frames on a connection never go backwards.
        std::lock_guard lk(mu);
        lastFrame = data;
        for (auto& [_, c] : clients) {
            if (c->post(data, round)) {
                anyKeepingUp = true;
            } else {
                std::lock_guard clk(c->m);
                if (!fastestLagging || c->frameCost < *fastestLagging) fastestLagging = c->frameCost;
            }
        }
    }
    if (anyKeepingUp) {
        round->waitUntil(t0 + waitAtMost);
        return Clock::now() - t0;
    }
    return fastestLagging.value_or(std::chrono::nanoseconds{0});
}

}  // namespace sharing
