// Sender: the TCP server of the sending side. Owns its listener and client
// connections. Each Start runs two tasks with their own stop signal: the
// accept task (takes receivers, writes each the last frame at once) and the
// capture task (on every tick with at least one receiver: capture, keep as
// the last frame, write to every receiver with a 2-s deadline, drop the ones
// that fail). Reports to its owner only through the optional callbacks,
// always called with no Sender lock held.
//
// Threads: the owner calls NewSender, SetFrameInterval, Start and Stop from
// one thread (the UI thread, under the App lock); callbacks and `capture`
// run on the Sender's tasks, possibly at the same moment.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "error.h"
#include "frame.h"
#include "net.h"
#include "stop_signal.h"

namespace sharing {

class Sender : public std::enable_shared_from_this<Sender> {
public:
    using CaptureFn = std::function<Result<FrameBytes>()>;

    explicit Sender(CaptureFn capture);

    void SetFrameInterval(std::chrono::nanoseconds d);
    // Listens on all local addresses at `port` and starts this start's two
    // tasks; on failure nothing changes and no task starts.
    Failure Start(int64_t port);
    // Gives this start's stop signal, closes the listener and every client;
    // returns without waiting and makes no callback. A second Stop does nothing.
    void Stop();
    int64_t ClientCount();
    // The port the latest start listens on (the system's pick for port 0).
    int ListenPort();

    std::function<void(int64_t count)> OnConnChange;
    std::function<void(const Error& err)> OnError;
    std::function<void(std::chrono::nanoseconds cost)> OnAfterFrame;

    static constexpr std::chrono::seconds kWriteTimeout{2};

private:
    void acceptLoop(std::shared_ptr<Listener> ln, std::shared_ptr<StopSignal> stop);
    void captureLoop(std::shared_ptr<StopSignal> stop, std::chrono::nanoseconds interval);
    void broadcast(const FrameBytes& data);
    // Writes one whole frame with a fresh 2-s deadline, alone on `c`.
    static Failure writeFrameTo(Conn& c, const FrameBytes& data);

    std::mutex mu;
    std::unordered_map<const Conn*, std::shared_ptr<Conn>> clients;
    std::shared_ptr<Listener> listener;
    std::shared_ptr<StopSignal> stopCh;
    std::atomic<bool> stopped{false};
    FrameBytes lastFrame;
    CaptureFn capture;
    std::chrono::nanoseconds frameInterval{std::chrono::milliseconds(33)};
};

std::shared_ptr<Sender> NewSender(Sender::CaptureFn capture);

}  // namespace sharing
