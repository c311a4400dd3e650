#include "app.h"

#include "capture/capture.h"
#include "capture/jpeg.h"
#include "net_interfaces.h"
#include "quality.h"

namespace pc_client {


namespace {

const quality& presetOrDefault(const std::string& q) {
    auto it = qualities.find(q);
    return it != qualities.end() ? it->second : qualities.at("中");
}

}  // namespace

std::string sendingLine(int64_t port, const std::string& q) {
    return "正在发送端口 " + std::to_string(port) + " · 画质" + q;
}

std::shared_ptr<App> NewApp() {
    auto app = std::make_shared<App>();
    app->adaptation = Adaptation::at(qualities.at("中"), false);
    app->frames.bufferSize.store(6);

    // The transport's tasks may outlive a test's App; they reach it only
    // while it exists.
    std::weak_ptr<App> weak = app;
    app->sender = sharing::NewSender([weak]() -> sharing::Result<sharing::FrameBytes> {
        auto a = weak.lock();
        if (!a) return sharing::Result<sharing::FrameBytes>::fail(sharing::Error("application closed"));
        int64_t w, q;
        {
            std::lock_guard lk(a->mu);
            w = a->adaptation.curW;
            q = a->adaptation.curQ;
        }
        return captureScreenJpeg(w, q);
    });
    app->sender->OnConnChange = [weak](int64_t count) {
        if (auto a = weak.lock()) {
            std::lock_guard lk(a->mu);
            a->sendCount = count;
        }
    };
    app->sender->OnError = [weak](const sharing::Error& err) {
        if (auto a = weak.lock()) {
            std::lock_guard lk(a->mu);
            a->sendErr = err.text;
        }
    };
    // A shortage of descriptors or memory pauses accepting; its error
    // shows only while it lasts.
    app->sender->OnAcceptResumed = [weak](const sharing::Error& was) {
        if (auto a = weak.lock()) {
            std::lock_guard lk(a->mu);
            if (a->sendErr == was.text) a->sendErr.clear();
        }
    };
    app->sender->OnAfterFrame = [weak](std::chrono::nanoseconds cost) {
        if (auto a = weak.lock()) a->adapt(cost);
    };
    // A still screen: sleep until something is drawn instead of grabbing
    // and comparing every tick.
    app->sender->WaitForChange = [](sharing::Clock::time_point until, const sharing::StopSignal& stop) {
        waitForScreenChange(until, stop);
    };

    app->receiver = sharing::NewReceiver();
    app->receiver->OnFrame = [weak](std::vector<uint8_t> data) {
        if (auto a = weak.lock()) a->onFrame(data);
    };
    app->receiver->OnStatus = [weak](const std::string& text) {
        if (auto a = weak.lock()) {
            std::lock_guard lk(a->mu);
            a->recvStatus = text;
        }
    };
    return app;
}

App::~App() {
    sender->Stop();
    receiver->Stop();
}

std::string App::StartSend(int64_t port, const std::string& q, bool keep, bool lessStill) {
    const quality& preset = presetOrDefault(q);
    sharing::Failure err;
    {
        std::lock_guard lk(mu);
        ++roleOps;
        adaptation = Adaptation::at(preset, keep);
        sender->SetFrameInterval(preset.interval);
        lessWhenStill = lessStill;
        sender->SetLessWhenStill(lessStill);
        err = sender->Start(port);
        if (!err) {
            sendOn = true;
            sendPort = port;
            sendQ = q;
            sendErr.clear();
            // Browsers watch on the next port; sending goes on without them.
            const auto browserFail = sender->StartBrowsers(port + 1);
            browserPort = browserFail ? 0 : sender->BrowserPort();
            browserErr = browserFail ? browserFail->text : "";
        }
    }
    if (err) return "启动失败：" + err->text;
    return sendingLine(port, q);
}

void App::StopSend() {
    std::lock_guard lk(mu);
    ++roleOps;
    sender->Stop();
    sendOn = false;
    sendCount = 0;
    browserPort = 0;
    browserErr.clear();
}

std::string App::StartRecv(const std::string& host, int64_t port, int64_t buffer) {
    {
        std::lock_guard lk(mu);
        ++roleOps;
        if (recvOn) return "";
        frames.bufferSize.store(buffer);
        recvOn = true;
    }
    receiver->Start(host, port);
    return "正在连接 " + host + ":" + std::to_string(port) + " …";
}

void App::StopRecv() {
    {
        std::lock_guard lk(mu);
        ++roleOps;
        receiver->Stop();
        recvOn = false;
        recvStatus = "已停止";
    }
    frames.clear();
}

StatusSnapshot App::Status() {
    std::lock_guard lk(mu);
    StatusSnapshot s;
    s.ips = addresses.current();
    s.sendOn = sendOn;
    s.sendPort = sendPort;
    s.sendQ = sendQ;
    s.sendErr = sendErr;
    s.sendCount = sendCount;
    s.recvOn = recvOn;
    s.recvStatus = recvStatus;
    s.fps = renderFps;
    s.browserPort = browserPort;
    s.browserErr = browserErr;
    s.roleOps = roleOps;
    return s;
}

void App::adapt(std::chrono::nanoseconds cost, Clock::time_point now) {
    std::lock_guard lk(mu);
    adaptation.step(cost, now);
}

void App::setBufferSize(int64_t n) {
    std::lock_guard lk(mu);
    frames.bufferSize.store(n);
}

void App::setRenderFps(int64_t fps) {
    std::lock_guard lk(mu);
    renderFps = fps;
}

void App::onFrame(const std::vector<uint8_t>& data) {
    auto pic = decodeJpeg(data);
    if (pic.ok()) pushFrame(std::move(pic.value));
}

sharing::Result<std::vector<std::string>> netInterfaces() {
    auto addrs = interfaceAddresses();
    if (!addrs.ok()) return sharing::Result<std::vector<std::string>>::fail(*addrs.err);
    return lanIPv4(addrs.value);
}

std::vector<std::string> localIPs() { return netInterfaces().value; }

}  // namespace pc_client
