#include "status_refresher.h"

#include "sharing/ticker.h"

namespace pc_client {

std::string sendLine(const StatusSnapshot& s) {
    std::string line = sendingLine(s.sendPort, s.sendQ) + " · 已连接 " + std::to_string(s.sendCount) + " 个接收端";
    if (!s.sendErr.empty()) line += "（错误：" + s.sendErr + "）";
    return line;
}

std::string recvLine(const StatusSnapshot& s) {
    return s.recvStatus + " · 渲染 " + std::to_string(s.fps) + " fps";
}

std::string infoText(const std::vector<std::string>& ips) {
    std::string joined;
    for (size_t i = 0; i < ips.size(); ++i) joined += (i ? " / " : "") + ips[i];
    return "本机局域网 IP（对方接收时填写）：\n" + joined +
           "\n提示：仅支持局域网 IP:端口直连；发送方需在防火墙放行所选端口；缓冲帧越高越流畅、延迟越大。";
}

std::string browserLine(const StatusSnapshot& s) {
    if (!s.sendOn) return "";
    if (!s.browserErr.empty()) return "浏览器观看不可用：" + s.browserErr;
    if (s.browserPort == 0) return "";
    std::string port = ":";
    port += std::to_string(s.browserPort);
    std::string line = "浏览器观看：";
    if (s.ips.empty()) return line + "http://127.0.0.1" + port;
    for (size_t i = 0; i < s.ips.size(); ++i) {
        if (i) line += "  ";
        line += "http://" + s.ips[i] + port;
    }
    return line;
}

void applyStatus(const StatusSnapshot& s, RolesNow now, ui::Label& sendStatus, ui::Label& recvStatus, ui::Label& info,
                 ui::Entry* browser) {
    if (s.sendOn && now.send) {
        sendStatus.setText(sendLine(s));
        if (browser) browser->setText(browserLine(s));
    }
    if (s.recvOn && now.recv) recvStatus.setText(recvLine(s));
    info.setText(infoText(s.ips));
}

StatusRefresher::StatusRefresher(std::shared_ptr<App> app, ui::UiThread& ui, std::shared_ptr<ui::Label> sendStatus,
                                 std::shared_ptr<ui::Label> recvStatus, std::shared_ptr<ui::Label> info,
                                 std::shared_ptr<ui::Entry> browser,
                                 std::function<void(const StatusSnapshot&)> more)
    : app_(std::move(app)),
      ui_(ui),
      send_(std::move(sendStatus)),
      recv_(std::move(recvStatus)),
      info_(std::move(info)),
      browser_(std::move(browser)),
      more_(std::move(more)) {}

void StatusRefresher::cycle() {
    auto snap = app_->Status();
    if (posted_ && *posted_ == snap) return;
    posted_ = snap;
    auto update = [s = std::move(snap), app = app_, send = send_, recv = recv_, info = info_, browser = browser_,
                   more = more_] {
        applyStatus(s, {app->sendOn(), app->recvOn()}, *send, *recv, *info, browser.get());
        if (more) more(s);
    };
    ui_.post(std::move(update));
}

void StatusRefresher::run(const sharing::StopSignal& stop) {
    sharing::Ticker ticker(kTick);
    while (ticker.wait(stop)) cycle();
}

}  // namespace pc_client
