// App: the application's state between the window and the transport.
// Owns the one Sender and the one Receiver and installs its handlers in
// both; starts and stops the two roles for the window's buttons; answers
// status snapshots for the status refresher; keeps the adaptation state
// and the receive buffer.
//
// Threads: the role operations run on the UI thread. The transport's tasks
// call the handlers installed by NewApp, the render loop uses the receive
// buffer, the status refresher takes snapshots; every other method may be
// called from any thread.
//
// Locks: every method takes the App lock itself, and none hands it out.
// It is taken before a transport lock, never after (the role operations
// start and stop the transport under it, and a status snapshot reads the
// senders heard); the transport calls the App's handlers without its own
// locks held. The receive buffer's lock is never
// held together with another lock.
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
#include "sharing/discovery.h"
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
    std::vector<sharing::HeardSender> senders;  // announced on the network lately, newest first
    uint64_t roleOps = 0;  // role operations so far: the window's own texts may have changed
    bool operator==(const StatusSnapshot&) const = default;
};

class App {
    struct Key {};  // only NewApp constructs an App

public:
    using Clock = std::chrono::steady_clock;
    explicit App(Key);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Role operations: UI thread only.
    // `lessWhenStill`: a still screen's frame goes out again only once a
    // second (see Sender::SetLessWhenStill); `display`: which of the
    // system's displays is sent (an index into capture's listDisplays());
    // `pointer`: the mouse pointer is drawn into the pictures.
    std::string StartSend(int64_t port, const std::string& q, bool keepFps, bool lessWhenStill = true,
                          int display = 0, bool pointer = false);
    void StopSend();
    std::string StartRecv(const std::string& host, int64_t port, int64_t buffer);
    void StopRecv();

    // Starts listening for senders' announcements on UDP `udpPort`, where
    // the send role then announces itself too, to `targets` (by default
    // every LAN's broadcast address). A port that cannot be used only
    // leaves the list empty. UI thread, once.
    void StartDiscovery(int udpPort, sharing::Announcer::Targets targets = nullptr);

    // Whether a role is on: changed only by the role operations, so on the
    // UI thread the answer holds until that thread starts or stops a role.
    bool sendOn() const { return sendOn_.load(); }
    bool recvOn() const { return recvOn_.load(); }

    // Reads the address list again when it may have changed.
    StatusSnapshot Status();
    // The adaptation as it stands, and the send settings the last start took.
    Adaptation adaptation() const;
    bool lessWhenStill() const;
    int display() const;
    bool pointerShown() const;

    // One step of the keep-30-frames adaptation after a broadcast that took
    // `cost`; `now` is the monotonic time of the call.
    void adapt(std::chrono::nanoseconds cost, Clock::time_point now);
    void adapt(std::chrono::nanoseconds cost) { adapt(cost, Clock::now()); }

    // The receive buffer (render loop, receiver task, buffer slider).
    void pushFrame(PicturePtr img) { frames_.pushFrame(std::move(img)); }
    PicturePtr popLatest() { return frames_.popLatest(); }
    bool waitForPicture(Clock::time_point deadline) { return frames_.waitForPicture(deadline); }
    void endPictureWaits() { frames_.endWaits(); }
    void setBufferSize(int64_t n);
    int64_t bufferSize() const { return frames_.bufferSize.load(); }
    size_t bufferedFrames() { return frames_.size(); }
    // Publishes the render loop's rate for the status line.
    void setRenderFps(int64_t fps);

    // Decodes a received payload and appends the picture; a payload that is
    // not one whole JPEG picture is dropped without a word.
    void onFrame(const std::vector<uint8_t>& data);

    // The transport objects, set once by NewApp: for their ports and for
    // waiting on their tasks. Their handlers belong to the App.
    const std::shared_ptr<sharing::Sender>& sender() const { return sender_; }
    const std::shared_ptr<sharing::Receiver>& receiver() const { return receiver_; }

private:
    friend std::shared_ptr<App> NewApp();

    std::shared_ptr<sharing::Sender> sender_;      // set once by NewApp
    std::shared_ptr<sharing::Receiver> receiver_;  // set once by NewApp

    mutable std::mutex mu_;  // guards everything below but the buffer; the two flags are written under it
    std::atomic<bool> sendOn_{false};
    std::atomic<bool> recvOn_{false};
    int64_t sendPort_ = 0;
    std::string sendQ_;
    int64_t sendCount_ = 0;
    std::string sendErr_;
    int64_t browserPort_ = 0;  // the browser view's port while sending, or 0
    std::string browserErr_;   // why the browser view did not start
    Adaptation adaptation_;    // keep-30-frames: the capture's width and quality now
    bool lessWhenStill_ = true;
    int display_ = 0;
    bool pointer_ = false;
    std::string recvStatus_;
    int64_t renderFps_ = 0;
    uint64_t roleOps_ = 0;  // counted by the role operations
    // The info line's addresses, listed again only when they may have changed.
    LocalAddresses addresses_{localIPs, AddressChanges::open()};
    int announcePort_ = 0;  // 0: the send role does not announce itself
    sharing::Announcer::Targets announceTo_;
    std::unique_ptr<sharing::Discovery> discovery_;  // its own lock, taken after mu_
    std::unique_ptr<sharing::Announcer> announcer_;  // while sending
    ReceiveBuffer frames_;  // its own lock; bufferSize is atomic
};

std::shared_ptr<App> NewApp();

// The send line's start while sending on `port` at preset `q`: what
// StartSend answers, and what the status refresher goes on from.
std::string sendingLine(int64_t port, const std::string& q);

}  // namespace pc_client
