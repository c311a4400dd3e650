// Sender: the TCP server of the sending side. Owns its listeners and client
// connections. Each Start runs two tasks with their own stop signal: the
// accept task (takes receivers, at most kMaxClients at once) and the capture
// task (on every tick with at least one receiver: capture, keep as the last
// frame, hand it to every receiver; a repeat of the same frame at most once
// a second when asked to). Every receiver has a writer task of its
// own and a one-frame slot: a new frame replaces whatever frame is waiting
// there, and the writer writes the newest frame it finds whenever it is free,
// each within a 2-s deadline, so a slow or stalled receiver skips frames for
// itself alone and is dropped when a frame does not get through in time. A
// newcomer's first frame (the last frame) goes through its own writer too.
// A receiver that keeps up (its writer idle, nothing waiting) gets a new
// frame straight from the capture task, as far as the kernel takes it
// without waiting; its writer only finishes what is left. So a room of
// healthy receivers costs no thread wake-up per receiver and frame.
// StartBrowsers adds a second accept task for web browsers: a task per
// browser reads its request (bounded in size and time) and answers it; a
// stream then becomes a receiver like the others, its frames carried as
// multipart parts, and its task that receiver's writer.
// Reports to its owner only through the optional callbacks, always called
// with no Sender lock held.
//
// Threads: the owner calls NewSender, SetFrameInterval, Start, StartBrowsers
// and Stop from one thread (the UI thread, under the App lock); callbacks
// and `capture` run on the Sender's tasks, possibly at the same moment.
//
// Locks, in order: `mu`, then a client's own lock, then a broadcast
// round's lock; none is held across a network call or a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/error.h"
#include "core/frame_bytes.h"
#include "frame.h"
#include "net.h"
#include "core/stop_signal.h"
#include "task_count.h"

namespace sharing {

class Sender : public std::enable_shared_from_this<Sender> {
public:
    using CaptureFn = std::function<Result<FrameBytes>()>;

    explicit Sender(CaptureFn capture);

    void SetFrameInterval(std::chrono::nanoseconds d);
    // On: a capture that gives the very same frame as the one last handed
    // out (the same bytes object) is handed out again only once every
    // kStillResend (or up to kStillResendEarly sooner), so a still screen
    // stops filling the network while every receiver still sees a live
    // stream. Read by Start, like the interval.
    void SetLessWhenStill(bool on);
    // Listens on all local addresses at `port` and starts this start's two
    // tasks; on failure nothing changes and no task starts.
    Failure Start(int64_t port);
    // Gives this start's stop signal, closes the listener and every client;
    // returns without waiting and makes no callback. A second Stop does
    // nothing. The listening socket is released as soon as the accept task
    // has left it, so the port is free again at once.
    void Stop();
    // Waits until every task of every start has ended (after Stop), or until
    // `deadline`; true if none runs. For the end of the program.
    bool WaitForTasks(Clock::time_point deadline);
    int64_t ClientCount();
    // The port the latest start listens on (the system's pick for port 0).
    int ListenPort();

    std::function<void(int64_t count)> OnConnChange;
    std::function<void(const Error& err)> OnError;
    // How long handing one frame to the receivers took: the time until every
    // receiver that was keeping up (idle when the frame came) had written
    // it, waiting at most one tick; when none was keeping up, the shortest
    // time any receiver takes for a frame lately. A receiver that lags
    // behind alone therefore does not count, a uniformly slow network does.
    std::function<void(std::chrono::nanoseconds cost)> OnAfterFrame;
    // Optional, with less-when-still on: called by the capture task when a
    // capture gave the very frame it handed out last; may block until the
    // screen may have changed, `until` (when that frame is due again) or
    // `stop`. The next capture follows at once.
    std::function<void(Clock::time_point until, const StopSignal& stop)> WaitForChange;
    // Accepting works again after a shortage of descriptors, buffers or
    // memory that was reported through OnError as `was`.
    std::function<void(const Error& was)> OnAcceptResumed;

    static constexpr std::chrono::seconds kWriteTimeout{2};
    static constexpr std::chrono::seconds kStillResend{1};
    // A repeat due this soon goes out with the capture at hand: the wait for
    // change may end a little early (the capture's own once-a-second check
    // of the whole screen), and one wake-up then serves both.
    static constexpr std::chrono::milliseconds kStillResendEarly{100};
    // Serves web browsers too, on `port` at all local addresses: GET / is
    // the viewer page, GET /stream the frames as one multipart response
    // (the very bytes the TCP receivers get). Every stream is a receiver
    // like the others (counted, newest frame, dropped when stalled). Call
    // after a successful Start; the same Stop ends it. On failure (the port
    // is taken) the TCP side goes on and nothing of this runs.
    Failure StartBrowsers(int64_t port);
    // The port the browser side listens on; 0 when it does not.
    int BrowserPort();

    // Receivers served at once; a connection beyond it is closed at once,
    // so receivers alone never exhaust the process's descriptors.
    static constexpr size_t kMaxClients = 512;
    // Browser connections at once (requests being read included); the next
    // one is answered 503 and closed.
    static constexpr size_t kMaxBrowsers = 64;
    // A browser's request head must arrive whole within this.
    static constexpr std::chrono::seconds kRequestTimeout{5};
    // Each receiver's kernel send buffer: a few frames of the largest preset.
    static constexpr int kSendBufferBytes = 256 * 1024;
    // Waits between accept attempts while the system is short of resources.
    static constexpr std::chrono::milliseconds kAcceptBackoffFirst{100};
    static constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};

private:
    struct Client;
    struct Round;

    // Takes connections from `ln` until `stop`; each goes to admit (TCP
    // receivers) or to startBrowser.
    void acceptLoop(std::shared_ptr<Listener> ln, std::shared_ptr<StopSignal> stop, bool browsers);
    // Adds a new connection with the last frame in its slot and starts its
    // writer; false if it was turned away (full, stopped, or no thread).
    bool admit(std::shared_ptr<Conn> conn, const StopSignal& stop);
    // Starts a task that reads the browser's request and answers it; false
    // if it was turned away (503 when kMaxBrowsers are served).
    bool startBrowser(std::shared_ptr<Conn> conn, std::shared_ptr<StopSignal> stop);
    // A browser's task: the request, then the page, an error or the stream
    // (the task then is that receiver's writer).
    void serveBrowser(std::shared_ptr<Conn> conn, std::shared_ptr<StopSignal> stop);
    void captureLoop(std::shared_ptr<StopSignal> stop, std::chrono::nanoseconds interval, bool lessWhenStill);
    // Hands `data` to every client's slot; returns the cost (see OnAfterFrame).
    std::chrono::nanoseconds broadcast(const FrameBytes& data, std::chrono::nanoseconds waitAtMost);
    void writerLoop(std::shared_ptr<Client> c);
    // Removes `c` if it is still a client, closes it and reports the count.
    void drop(const std::shared_ptr<Client>& c);
    // Tells OnConnChange `count`, and again while the set changed meanwhile,
    // so the last call any task makes carries the true count.
    void reportCount(int64_t count);

    std::mutex mu;
    std::unordered_map<const Client*, std::shared_ptr<Client>> clients;
    std::shared_ptr<Listener> listener;  // until Stop; the accept task holds its own reference
    int listenPort = 0;
    std::shared_ptr<Listener> browserListener;  // likewise, for browsers
    int browserPort = 0;
    size_t browserConns = 0;  // browser tasks running
    // Browser connections whose request is still being read: Stop closes
    // them to end those reads.
    std::unordered_map<const Conn*, std::shared_ptr<Conn>> asking;
    std::shared_ptr<StopSignal> stopCh;
    std::atomic<bool> stopped{false};
    FrameBytes lastFrame;
    CaptureFn capture;
    std::chrono::nanoseconds frameInterval{std::chrono::milliseconds(33)};
    bool lessWhenStill = false;
    TaskCount tasks;
};

std::shared_ptr<Sender> NewSender(Sender::CaptureFn capture);

}  // namespace sharing
