/*
 * Builds the application state that sits between the window and the transport. NewApp creates one
 * Sender, whose capture callback reads the current width, quality, display and pointer settings
 * under the App lock, and one Receiver, whose payloads are decoded into the receive buffer. Every
 * handler holds only a weak pointer, so transport tasks that outlive the App get an error or do
 * nothing. The role operations count themselves in roleOps_ and switch the sender, receiver,
 * announcer and flags under mu_, and Status copies all of that into one snapshot. StartDiscovery
 * must run before StartSend for sending to announce itself.
 */
#include "app.h"

#include "capture/capture.h"
#include "capture/jpeg.h"
#include "net_interfaces.h"
#include "quality.h"

namespace pc_client {


namespace {

// An unknown preset name falls back to the "中" preset; at() throws if that entry is absent too.
const quality& presetOrDefault(const std::string& q) {
    auto it = qualities.find(q);
    return it != qualities.end() ? it->second : qualities.at("中");
}

}  // namespace

// For example, port 5000 with preset "高" gives "正在发送端口 5000 · 画质高".
std::string sendingLine(int64_t port, const std::string& q) {
    return "正在发送端口 " + std::to_string(port) + " · 画质" + q;
}

// Adaptation starts from the "中" preset without keep, and the buffer holds 6 frames until
// StartRecv or setBufferSize changes it.
App::App(Key) : adaptation_(Adaptation::at(qualities.at("中"), false)) { frames_.bufferSize.store(6); }

std::shared_ptr<App> NewApp() {
    auto app = std::make_shared<App>(App::Key{});

    // The transport's tasks may outlive a test's App; they reach it only
    // while it exists.
    std::weak_ptr<App> weak = app;
    // The settings are copied under mu_ and the capture runs after the lock is released, so a slow
    // capture never holds the App lock.
    app->sender_ = sharing::NewSender([weak]() -> sharing::Result<sharing::FrameBytes> {
        auto a = weak.lock();
        if (!a) return sharing::Error("application closed");
        int64_t w, q;
        int display;
        bool pointer;
        {
            std::lock_guard lk(a->mu_);
            w = a->adaptation_.curW;
            q = a->adaptation_.curQ;
            display = a->display_;
            pointer = a->pointer_;
        }
        return captureScreenJpeg(w, q, display, pointer);
    });
    auto& sender = *app->sender_;
    sender.OnConnChange = [weak](int64_t count) {
        if (auto a = weak.lock()) {
            std::lock_guard lk(a->mu_);
            a->sendCount_ = count;
        }
    };
    sender.OnError = [weak](const sharing::Error& err) {
        if (auto a = weak.lock()) {
            std::lock_guard lk(a->mu_);
            a->sendErr_ = err.text;
        }
    };
    // A shortage of descriptors or memory pauses accepting; its error
    // shows only while it lasts.
    sender.OnAcceptResumed = [weak](const sharing::Error& was) {
        if (auto a = weak.lock()) {
            std::lock_guard lk(a->mu_);
            // The error is cleared only while its text still matches, so a newer, different error
            // stays shown.
            if (a->sendErr_ == was.text) a->sendErr_.clear();
        }
    };
    // adapt takes mu_ itself and changes the width and quality that the next capture reads.
    sender.OnAfterFrame = [weak](std::chrono::nanoseconds cost) {
        if (auto a = weak.lock()) a->adapt(cost);
    };
    // A still screen: sleep until something is drawn instead of grabbing
    // and comparing every tick.
    sender.WaitForChange = [](sharing::Clock::time_point until, const sharing::StopSignal& stop) {
        waitForScreenChange(until, stop);
    };

    app->receiver_ = sharing::NewReceiver();
    app->receiver_->OnFrame = [weak](std::vector<uint8_t> data) {
        if (auto a = weak.lock()) a->onFrame(data);
    };
    app->receiver_->OnStatus = [weak](const std::string& text) {
        if (auto a = weak.lock()) {
            std::lock_guard lk(a->mu_);
            a->recvStatus_ = text;
        }
    };
    return app;
}

// By now weak.lock() in every handler already fails, so no handler reaches this App while it is
// torn down.
App::~App() {
    sender_->Stop();
    receiver_->Stop();
}

namespace {

// Where announcements go: every LAN's broadcast address; with none, this
// machine's own programs still hear them.
std::vector<std::string> announceTargets() {
    auto addrs = interfaceAddresses();
    auto out = addrs.ok() ? lanBroadcasts(addrs.value) : std::vector<std::string>{};
    if (out.empty()) out.push_back("127.255.255.255");
    return out;
}

}  // namespace

void App::StartDiscovery(int udpPort, sharing::Announcer::Targets targets) {
    // Listening is set up before the lock is taken. On failure discovery_ stays null and Status
    // lists no senders, but the announce port is kept, so sending still announces.
    auto d = sharing::Discovery::listen(udpPort);
    std::lock_guard lk(mu_);
    announcePort_ = udpPort;
    // A null targets function falls back to announceTargets.
    announceTo_ = targets ? std::move(targets) : announceTargets;
    if (d.ok()) discovery_ = std::move(d.value);
}

std::string App::StartSend(int64_t port, const std::string& q, bool keep, bool lessStill, int display,
                           bool pointer) {
    const quality& preset = presetOrDefault(q);
    sharing::Failure err;
    // The replaced announcer is destroyed when the function returns, after mu_ is released, as in
    // StopSend.
    std::unique_ptr<sharing::Announcer> previous;
    {
        std::lock_guard lk(mu_);
        ++roleOps_;
        // A repeated start resets the adaptation to the new preset.
        adaptation_ = Adaptation::at(preset, keep);
        sender_->SetFrameInterval(preset.interval);
        lessWhenStill_ = lessStill;
        sender_->SetLessWhenStill(lessStill);
        display_ = display;
        pointer_ = pointer;
        // Start runs under mu_, which keeps the order of the App lock before the transport lock.
        err = sender_->Start(port);
        if (!err) {
            sendOn_ = true;
            sendPort_ = port;
            sendQ_ = q;
            sendErr_.clear();
            // Browsers watch on the next port; sending goes on without them.
            const auto browserFail = sender_->StartBrowsers(port + 1);
            // For example, sending on 5000 puts browsers on 5001; 0 tells Status that the browser
            // view is off.
            browserPort_ = browserFail ? 0 : sender_->BrowserPort();
            browserErr_ = browserFail ? browserFail->text : "";
            // Announcing is a convenience: without it receivers type the address.
            previous = std::move(announcer_);
            if (announcePort_ != 0) {
                auto a = sharing::Announcer::start(
                    announcePort_, sharing::Announcement{static_cast<int>(port), sharing::localHostName()},
                    announceTo_);
                if (a.ok()) announcer_ = std::move(a.value);
            }
        }
    }
    // On failure sendOn_, the earlier status fields and the old announcer stay as they were.
    if (err) return "启动失败：" + err->text;
    return sendingLine(port, q);
}

void App::StopSend() {
    std::unique_ptr<sharing::Announcer> announcer;  // ended after the lock is let go
    std::lock_guard lk(mu_);
    ++roleOps_;
    sender_->Stop();
    sendOn_ = false;
    sendCount_ = 0;
    browserPort_ = 0;
    browserErr_.clear();
    announcer = std::move(announcer_);
}

std::string App::StartRecv(const std::string& host, int64_t port, int64_t buffer) {
    {
        std::lock_guard lk(mu_);
        ++roleOps_;
        // A second start while receiving changes only roleOps_ and answers an empty line.
        if (recvOn_) return "";
        frames_.bufferSize.store(buffer);
        recvOn_ = true;
    }
    // Called after mu_ is released.
    receiver_->Start(host, port);
    return "正在连接 " + host + ":" + std::to_string(port) + " …";
}

void App::StopRecv() {
    {
        std::lock_guard lk(mu_);
        ++roleOps_;
        // The buffer is cleared only after the lock is released, because its lock is never held
        // together with another lock.
        receiver_->Stop();
        recvOn_ = false;
        recvStatus_ = "已停止";
    }
    frames_.clear();
}

StatusSnapshot App::Status() {
    std::lock_guard lk(mu_);
    StatusSnapshot s;
    s.ips = addresses_.current();
    s.sendOn = sendOn_;
    s.sendPort = sendPort_;
    s.sendQ = sendQ_;
    s.sendErr = sendErr_;
    s.sendCount = sendCount_;
    s.recvOn = recvOn_;
    s.recvStatus = recvStatus_;
    s.fps = renderFps_;
    s.browserPort = browserPort_;
    s.browserErr = browserErr_;
    s.roleOps = roleOps_;
    // Reading the heard senders takes the discovery lock inside mu_, in the documented order.
    if (discovery_) s.senders = discovery_->senders();
    return s;
}

Adaptation App::adaptation() const {
    std::lock_guard lk(mu_);
    return adaptation_;
}

bool App::lessWhenStill() const {
    std::lock_guard lk(mu_);
    return lessWhenStill_;
}

int App::display() const {
    std::lock_guard lk(mu_);
    return display_;
}

bool App::pointerShown() const {
    std::lock_guard lk(mu_);
    return pointer_;
}

void App::adapt(std::chrono::nanoseconds cost, Clock::time_point now) {
    std::lock_guard lk(mu_);
    adaptation_.step(cost, now);
}

void App::setBufferSize(int64_t n) {
    std::lock_guard lk(mu_);
    frames_.bufferSize.store(n);
}

void App::setRenderFps(int64_t fps) {
    std::lock_guard lk(mu_);
    renderFps_ = fps;
}

void App::onFrame(const std::vector<uint8_t>& data) {
    auto pic = decodeJpeg(data);
    if (pic.ok()) pushFrame(std::move(pic.value));
}

sharing::Result<std::vector<std::string>> netInterfaces() {
    auto addrs = interfaceAddresses();
    // The enumeration's error is passed on unchanged.
    if (!addrs.ok()) return sharing::Result<std::vector<std::string>>::fail(*addrs.err);
    return lanIPv4(addrs.value);
}

std::vector<std::string> localIPs() { return netInterfaces().value; }

}  // namespace pc_client
