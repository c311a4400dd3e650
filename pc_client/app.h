// App: the one record of application state between the window and the
// transport. Owns the one Sender and the one Receiver and installs its
// handlers in both; starts and stops the two roles for the window's
// buttons (UI thread only); answers status snapshots for the status
// refresher; keeps the adaptation state and the receive buffer.
//
// Locks: `mu` (the App lock) is always taken before a transport lock, never
// after; the transport calls the handlers below without its own locks held.
// The receive buffer's lock is never held together with another lock.
// sendOn and recvOn are written only by the role operations on the UI
// thread, so that thread may read them without the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/picture.h"
#include "net_interfaces.h"
#include "quality.h"
#include "receive_buffer.h"
#include "sharing/receiver.h"
#include "sharing/sender.h"

namespace pc_client {

// The machine's LAN IPv4 addresses, or the enumeration's failure.
sharing::Result<std::vector<std::string>> netInterfaces();
// The same list; empty when the enumeration failed.
std::vector<std::string> localIPs();

// What the status lines show, copied under the App lock.
struct StatusSnapshot {
    bool sendOn = false;
    int64_t sendPort = 0;
    std::string sendQ;
    std::string sendErr;
    int64_t sendCount = 0;
    bool recvOn = false;
    std::string recvStatus;
    int64_t fps = 0;
    std::vector<std::string> ips;
    int64_t browserPort = 0;  // where browsers watch while sending; 0: they cannot
    std::string browserErr;   // why they cannot
    uint64_t roleOps = 0;  // role operations so far: the window's own texts may have changed
    bool operator==(const StatusSnapshot&) const = default;
};

class App {
public:
    using Clock = std::chrono::steady_clock;

    // Role operations: UI thread only.
    // `lessWhenStill`: a still screen's frame goes out again only once a
    // second (see Sender::SetLessWhenStill).
    std::string StartSend(int64_t port, const std::string& q, bool keepFps, bool lessWhenStill = true);
    void StopSend();
    std::string StartRecv(const std::string& host, int64_t port, int64_t buffer);
    void StopRecv();

    StatusSnapshot Status();

    // One step of the keep-30-frames adaptation after a broadcast that took
    // `cost`; `now` is the monotonic time of the call.
    void adapt(std::chrono::nanoseconds cost, Clock::time_point now);
    void adapt(std::chrono::nanoseconds cost) { adapt(cost, Clock::now()); }

    // The receive buffer (render loop, receiver task, buffer slider).
    void pushFrame(PicturePtr img) { frames.pushFrame(std::move(img)); }
    PicturePtr popLatest() { return frames.popLatest(); }
    bool waitForPicture(std::chrono::steady_clock::time_point deadline) { return frames.waitForPicture(deadline); }
    void endPictureWaits() { frames.endWaits(); }
    void setBufferSize(int64_t n);
    // Publishes the render loop's rate for the status line.
    void setRenderFps(int64_t fps);

    // Decodes a received payload and appends the picture; a payload that is
    // not one whole JPEG picture is dropped without a word.
    void onFrame(const std::vector<uint8_t>& data);

    ~App();

    // --- the record; guarded by `mu` unless noted ---
    std::mutex mu;
    std::shared_ptr<sharing::Sender> sender;  // set once by NewApp
    bool sendOn = false;
    int64_t sendPort = 0;
    std::string sendQ;
    int64_t sendCount = 0;
    std::string sendErr;
    int64_t browserPort = 0;  // the browser view's port while sending, or 0
    std::string browserErr;   // why the browser view did not start
    Adaptation adaptation;  // keep-30-frames: the capture's width and quality now
    bool lessWhenStill = true;
    std::shared_ptr<sharing::Receiver> receiver;  // set once by NewApp
    bool recvOn = false;
    std::string recvStatus;
    ReceiveBuffer frames;  // its own lock; bufferSize is atomic
    int64_t renderFps = 0;
    uint64_t roleOps = 0;  // counted by the role operations
    // The info line's addresses, listed again only when they may have changed.
    LocalAddresses addresses{localIPs, AddressChanges::open()};
};

std::shared_ptr<App> NewApp();

// The send line's start while sending on `port` at preset `q`: what
// StartSend answers, and what the status refresher goes on from.
std::string sendingLine(int64_t port, const std::string& q);

}  // namespace pc_client
