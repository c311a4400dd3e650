#include "sender.h"

#include <system_error>
#include <thread>
#include <vector>

#include "ticker.h"

namespace sharing {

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
        stopCh = stop;
        stopped.store(false);
    }
    auto self = shared_from_this();
    const auto interval = frameInterval;
    try {
        std::thread([self, l = ln.value, stop] { self->acceptLoop(l, stop); }).detach();
        std::thread([self, stop, interval] { self->captureLoop(stop, interval); }).detach();
    } catch (const std::system_error& e) {
        // No thread to spare: undo this start so no half of it keeps running.
        Stop();
        return Error(e.code().message(), e.code().value());
    }
    return std::nullopt;
}

void Sender::Stop() {
    bool expected = false;
    if (!stopped.compare_exchange_strong(expected, true)) return;
    std::lock_guard lk(mu);
    stopCh->give();
    if (listener) listener->close();
    for (auto& [_, c] : clients) c->close();
    clients.clear();
}

int64_t Sender::ClientCount() {
    std::lock_guard lk(mu);
    return static_cast<int64_t>(clients.size());
}

int Sender::ListenPort() {
    std::lock_guard lk(mu);
    return listener ? listener->port() : 0;
}

Failure Sender::writeFrameTo(Conn& c, const FrameBytes& data) {
    std::lock_guard lk(c.frameLock());
    c.setWriteDeadline(Clock::now() + kWriteTimeout);
    return WriteFrame(c, *data);
}

void Sender::acceptLoop(std::shared_ptr<Listener> ln, std::shared_ptr<StopSignal> stop) {
    for (;;) {
        auto acc = ln->accept();
        if (!acc.ok()) {
            if (!stop->given() && OnError) OnError(*acc.err);
            return;
        }
        std::shared_ptr<Conn> conn = std::move(acc.value);
        (void)conn->setNoDelay();

        FrameBytes last;
        int64_t count;
        {
            std::lock_guard lk(mu);
            if (stop->given()) {
                conn->close();
                return;
            }
            clients.emplace(conn.get(), conn);
            last = lastFrame;
            count = static_cast<int64_t>(clients.size());
        }
        if (last && writeFrameTo(*conn, last)) {
            std::lock_guard lk(mu);
            conn->close();
            clients.erase(conn.get());
            count = static_cast<int64_t>(clients.size());
        }
        if (OnConnChange) OnConnChange(count);
    }
}

void Sender::captureLoop(std::shared_ptr<StopSignal> stop, std::chrono::nanoseconds interval) {
    Ticker tick(interval);
    while (tick.wait(*stop)) {
        if (stop->given()) return;
        if (ClientCount() == 0) continue;
        Result<FrameBytes> shot = capture ? capture() : Result<FrameBytes>::fail(Error("no capture installed"));
        if (!shot.ok() || !shot.value) {
            if (OnError) OnError(shot.err.value_or(Error("capture produced no picture")));
            continue;
        }
        {
            std::lock_guard lk(mu);
            lastFrame = shot.value;
        }
        const auto t0 = Clock::now();
        broadcast(shot.value);
        const auto cost = Clock::now() - t0;
        if (OnAfterFrame) OnAfterFrame(std::chrono::duration_cast<std::chrono::nanoseconds>(cost));
    }
}

void Sender::broadcast(const FrameBytes& data) {
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard lk(mu);
        conns.reserve(clients.size());
        for (auto& [_, c] : clients) conns.push_back(c);
    }
    std::vector<std::shared_ptr<Conn>> dead;
    for (auto& c : conns)
        if (writeFrameTo(*c, data)) dead.push_back(c);
    if (dead.empty()) return;
    int64_t count;
    {
        std::lock_guard lk(mu);
        for (auto& c : dead) {
            c->close();
            clients.erase(c.get());
        }
        count = static_cast<int64_t>(clients.size());
    }
    if (OnConnChange) OnConnChange(count);
}

}  // namespace sharing
