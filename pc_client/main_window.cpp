/*
 * Builds and runs the window model for sharing a screen. buildMainWindow makes every control, sets
 * its defaults, and wires handlers that read the controls and call App to start or stop sending
 * and receiving. It then lays the controls out as a send card and a receive card beside the
 * picture viewer. The other helpers turn text into ports and list rows, keep the heard senders
 * aligned with their rows, switch full screen, and stop both directions on close.
 */
#include "main_window.h"

#include <algorithm>
#include <cmath>

#include "capture/capture.h"
#include "quality.h"

namespace pc_client {

// Accepts an optional sign followed by decimal digits. Anything else falls back to 5001: empty
// text, a sign alone, a non-digit, zero, a negative value or anything above 65535. For example,
// "8080" gives 8080, "-80" gives 5001, and "70000" gives 5001.
int64_t portFromText(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return 5001;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 5001;
        v = v * 10 + (text[i] - '0');
        if (v > 65535) return 5001;  // however many digits follow
    }
    if (negative) v = -v;
    return v >= 1 && v <= 65535 ? v : 5001;
}

// Rounds half away from zero, so a slider at 5.5 counts as 6.
int64_t sliderCount(double v) { return static_cast<int64_t>(std::llround(v)); }

// Each label is the 1-based index, an optional name and the size, for example "2：Name（1920×1080）".
// If the listing fails or finds nothing, the single choice "1" is returned, so the list always has
// an entry.
std::vector<std::string> displayChoices(const sharing::Result<std::vector<Monitor>>& displays) {
    std::vector<std::string> out;
    if (displays.ok())
        for (size_t i = 0; i < displays.value.size(); ++i) {
            const Monitor& m = displays.value[i];
            std::string s = std::to_string(i + 1);
            if (!m.name.empty()) s += "：" + m.name;
            s += "（";
            s += std::to_string(m.bounds.width());
            s += "×";
            s += std::to_string(m.bounds.height());
            s += "）";
            out.push_back(std::move(s));
        }
    if (out.empty()) out.push_back("1");
    return out;
}

std::unique_ptr<MainWindow> buildMainWindow(const std::shared_ptr<App>& app) {
    auto w = std::make_unique<MainWindow>();
    MainWindow& m = *w;
    m.sendPort = std::make_shared<ui::Entry>();
    m.sendPort->setText("5001");
    m.quality = std::make_shared<ui::Select>(qualityNames);
    m.quality->setSelected("中");
    m.display = std::make_shared<ui::Select>(displayChoices(listDisplays()));
    // options() has at least one entry because displayChoices always returns one.
    m.display->setSelected(m.display->options().front());
    // Listed again as the list opens: a projector may have come or gone.
    m.display->setOnOpen([mw = &m] { mw->display->setOptions(displayChoices(listDisplays())); });
    m.keepFps = std::make_shared<ui::Check>("保持 30 帧（网络不足时自动降清晰度）");
    m.lessWhenStill = std::make_shared<ui::Check>("画面静止时少发帧（省流量）");
    m.lessWhenStill->setChecked(true);
    m.showPointer = std::make_shared<ui::Check>("显示鼠标指针");
    m.sendBtn = std::make_shared<ui::Button>("开始发送");
    m.sendStatus = std::make_shared<ui::Label>("未发送");
    m.sendStatus->setWrapping(true);
    m.browserLink = std::make_shared<ui::Entry>();
    m.browserLink->setReadOnly(true);
    m.senders = std::make_shared<ui::PickList>("（暂未发现，可直接填写 IP）");
    m.recvHost = std::make_shared<ui::Entry>();
    m.recvHost->setPlaceholder("发送方 IP，如 192.168.1.100");
    m.recvPort = std::make_shared<ui::Entry>();
    m.recvPort->setText("5001");
    m.bufferSlider = std::make_shared<ui::Slider>(1, 20);
    m.bufferSlider->setValue(6);
    m.bufferValue = std::make_shared<ui::Label>("缓冲帧：6");
    m.recvBtn = std::make_shared<ui::Button>("开始接收");
    m.recvStatus = std::make_shared<ui::Label>("未接收");
    m.recvStatus->setWrapping(true);
    m.viewer = std::make_shared<ui::ImageView>(std::make_shared<const Picture>(Picture::blank(4, 4)));
    m.autoFit = std::make_shared<ui::Check>("画面随发送端方向自动适配（横屏就横屏显示）");
    m.autoFit->setChecked(true);
    m.info = std::make_shared<ui::Label>("");
    m.info->setWrapping(true);

    // The handlers hold the App and the controls they use; the controls
    // live as long as the window model, which outlives the event loop.
    MainWindow* mw = &m;
    m.sendBtn->setOnTap([app, mw] {
        if (app->sendOn()) {
            app->StopSend();
            mw->sendStatus->setText("未发送");
            mw->browserLink->setText("");
            mw->sendBtn->setLabel("开始发送");
            return;
        }
        // With no selection, the quality falls back to "中" and the display index is clamped to 0.
        // The status shows whatever text StartSend returns. The label is set from sendOn()
        // afterwards, so a failed start keeps "开始发送".
        const int64_t port = portFromText(mw->sendPort->text());
        std::string q = mw->quality->selected();
        if (q.empty()) q = "中";
        const int display = std::max(0, mw->display->selectedIndex());
        mw->sendStatus->setText(
            app->StartSend(port, q, mw->keepFps->checked(), mw->lessWhenStill->checked(), display,
                           mw->showPointer->checked()));
        mw->sendBtn->setLabel(app->sendOn() ? "停止发送" : "开始发送");
    });
    m.bufferSlider->setOnChanged([app, mw](double v) {
        // Runs on every change, so the label and the App's buffer size follow the slider while it
        // is dragged.
        const int64_t n = sliderCount(v);
        mw->bufferValue->setText("缓冲帧：" + std::to_string(n));
        app->setBufferSize(n);
    });
    // Fills the address only: the receive button keeps its meaning.
    m.senders->setOnPick([mw](size_t row) {
        // Ignores a row index that has no matching sender.
        if (row >= mw->heard.size()) return;
        mw->recvHost->setText(mw->heard[row].address);
        mw->recvPort->setText(std::to_string(mw->heard[row].port));
    });
    m.recvBtn->setOnTap([app, mw] {
        if (app->recvOn()) {
            app->StopRecv();
            mw->recvStatus->setText("已停止");
            mw->recvBtn->setLabel("开始接收");
            return;
        }
        // An empty host stops here before anything starts. After StartRecv the label becomes
        // "停止接收" whatever text that call returns.
        const std::string host = mw->recvHost->text();
        const int64_t port = portFromText(mw->recvPort->text());
        if (host.empty()) {
            mw->recvStatus->setText("请输入发送方 IP");
            return;
        }
        const int64_t buffer = sliderCount(mw->bufferSlider->value());
        mw->recvStatus->setText(app->StartRecv(host, port, buffer));
        mw->recvBtn->setLabel("停止接收");
    });

    using ui::WidgetPtr;
    auto sendCard = std::make_shared<ui::VBox>(std::vector<WidgetPtr>{
        std::make_shared<ui::Label>("发送我的屏幕 (Send)", true),
        std::make_shared<ui::Grid>(3, std::vector<WidgetPtr>{std::make_shared<ui::Label>("端口"), m.sendPort, m.quality}),
        std::make_shared<ui::Grid>(2, std::vector<WidgetPtr>{std::make_shared<ui::Label>("屏幕"), m.display}),
        m.keepFps,
        m.lessWhenStill,
        m.showPointer,
        std::make_shared<ui::Grid>(2, std::vector<WidgetPtr>{m.sendBtn, m.sendStatus}),
        m.browserLink,
    });
    auto recvCard = std::make_shared<ui::VBox>(std::vector<WidgetPtr>{
        std::make_shared<ui::Label>("接收对方屏幕 (Receive)", true),
        std::make_shared<ui::Label>("局域网内正在发送的电脑（点击填入地址）："),
        m.senders,
        m.recvHost,
        std::make_shared<ui::Grid>(2, std::vector<WidgetPtr>{std::make_shared<ui::Label>("端口"), m.recvPort}),
        m.bufferValue,
        m.bufferSlider,
        m.autoFit,
        std::make_shared<ui::Grid>(2, std::vector<WidgetPtr>{m.recvBtn, m.recvStatus}),
    });
    auto controls = std::make_shared<ui::VBox>(
        std::vector<WidgetPtr>{sendCard, std::make_shared<ui::Separator>(), recvCard, m.info});
    // The two cards and the info label sit in a column kControlsWidth wide; the viewer takes the
    // rest.
    m.mainBox = std::make_shared<ui::Border>(controls, m.viewer, kControlsWidth);
    return w;
}

std::string senderRow(const sharing::HeardSender& h) {
    std::string row = h.name.empty() ? "" : h.name + " · ";
    row += h.address;
    row += ":";
    row += std::to_string(h.port);
    return row;
}

void showSenders(MainWindow& m, std::vector<sharing::HeardSender> heard) {
    std::vector<std::string> rows;
    for (const auto& h : heard) rows.push_back(senderRow(h));
    m.senders->setRows(std::move(rows));
    // heard stays in the same order as the rows, so the pick handler can map a row index straight
    // to its sender.
    m.heard = std::move(heard);
}

void setFullScreenView(MainWindow& m, ui::Window& w, bool on) {
    w.setFullScreen(on);
    // The content follows what the window reports after the request, not `on`. If full screen does
    // not take effect, the controls stay visible.
    w.setContent(w.fullScreen() ? ui::WidgetPtr(m.viewer) : m.mainBox);
}

void attachFullScreen(MainWindow& m, ui::Window& w) {
    MainWindow* mw = &m;
    ui::Window* win = &w;
    // Double-click and F11 toggle full screen; Escape only leaves it.
    m.viewer->setOnDoubleClick([mw, win] { setFullScreenView(*mw, *win, !win->fullScreen()); });
    w.setOnKey([mw, win](ui::Key k) {
        if (k == ui::Key::F11) setFullScreenView(*mw, *win, !win->fullScreen());
        if (k == ui::Key::Escape && win->fullScreen()) setFullScreenView(*mw, *win, false);
    });
}

void onWindowClose(App& app) {
    // Both are stopped when the window closes.
    app.StopSend();
    app.StopRecv();
}

}  // namespace pc_client
