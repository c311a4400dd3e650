#include "receiver.h"


#include "frame.h"
#include "net.h"

namespace sharing {

std::shared_ptr<Receiver> NewReceiver() { return std::make_shared<Receiver>(); }

std::string Receiver::address(const std::string& host, int64_t port) {
    const std::string p = std::to_string(port);
    return host.find(':') != std::string::npos ? "[" + host + "]:" + p : host + ":" + p;
}

void Receiver::Start(const std::string& host, int64_t port) {
    std::shared_ptr<StopSignal> ch;
    {
        std::lock_guard lk(mu);
        if (running) return;
        running = true;
        ch = stopCh = std::make_shared<StopSignal>();
    }
    if (auto err = spawnTask(tasks, [self = shared_from_this(), host, port, ch] { self->loop(host, port, ch); })) {
        // No thread to spare: say so where the user looks, and stay startable.
        if (OnStatus) OnStatus("连接失败：" + err->text + "，3 秒后重连");
        std::lock_guard lk(mu);
        if (stopCh == ch) running = false;
    }
}

void Receiver::Stop() {
    std::lock_guard lk(mu);
    if (!running) return;
    running = false;
    stopCh->give();
    if (current) current->close();
    current.reset();
}

bool Receiver::hold(const std::shared_ptr<Conn>& conn, const StopSignal& ch) {
    std::lock_guard lk(mu);
    if (ch.given()) {
        conn->close();
        return false;
    }
    current = conn;
    return true;
}

void Receiver::letGo(const std::shared_ptr<Conn>& conn) {
    conn->close();
    std::lock_guard lk(mu);
    if (current == conn) current.reset();
}

void Receiver::status(const StopSignal& ch, const std::string& text) {
    if (!ch.given() && OnStatus) OnStatus(text);
}

void Receiver::loop(std::string host, int64_t port, std::shared_ptr<StopSignal> ch) {
    const std::string addr = address(host, port);
    for (;;) {
        if (ch->given()) return;
        status(*ch, "正在连接 " + addr + " …");
        auto dialled = dialTcp(host, static_cast<int>(port), kDialTimeout);
        if (ch->given()) {
            if (dialled.ok()) dialled.value->close();
            return;
        }
        if (!dialled.ok()) {
            status(*ch, "连接失败：" + dialled.err->text + "，3 秒后重连");
            if (!sleep(*ch, kRetryDelay)) return;
            continue;
        }
        std::shared_ptr<Conn> conn = std::move(dialled.value);
        if (!hold(conn, *ch)) return;
        (void)conn->setNoDelay();
        // There is no read time-out: a sender that is alive but idle keeps
        // the connection. One that vanished (a connection completed just as
        // it stopped listening is dropped on its side without a word) is
        // found by keep-alive, and the read fails as a broken connection.
        (void)conn->setKeepAlive(std::chrono::seconds(5), std::chrono::seconds(2), 3);
        status(*ch, "已连接，正在接收画面…");

        Error broken;
        for (;;) {
            if (ch->given()) break;
            auto frame = ReadFrame(*conn);
            if (!frame.ok()) {
                broken = *frame.err;
                break;
            }
            if (ch->given()) break;
            if (OnFrame) OnFrame(std::move(frame.value));
        }
        letGo(conn);
        if (ch->given()) return;
        status(*ch, "连接中断：" + broken.text + "，3 秒后重连");
        if (!sleep(*ch, kRetryDelay)) return;
    }
}

}  // namespace sharing
