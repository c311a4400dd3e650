// The main window's controls, their initial values, the three handlers and
// the close handler, and the layout: a column of controls on the left and
// the image view in the centre. Built and driven on the UI thread; works
// without a display (the widgets only draw inside a frame).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "capture/screen.h"
#include "ui/toolkit.h"

namespace pc_client {

inline constexpr const char* kWindowTitle = "Qelvaro · 电脑端";
inline constexpr float kWindowWidth = 1120, kWindowHeight = 720;
inline constexpr float kControlsWidth = 400;

// The port typed into an entry: a decimal number from 1 to 65535 with an
// optional sign; anything else gives 5001.
int64_t portFromText(const std::string& text);

// The slider's value as a whole number, halves away from zero.
int64_t sliderCount(double v);

struct MainWindow {
    std::shared_ptr<ui::Entry> sendPort;
    std::shared_ptr<ui::Select> quality;
    std::shared_ptr<ui::Select> display;  // which screen is sent
    std::shared_ptr<ui::Check> keepFps;
    std::shared_ptr<ui::Check> lessWhenStill;
    std::shared_ptr<ui::Check> showPointer;
    std::shared_ptr<ui::Button> sendBtn;
    std::shared_ptr<ui::Label> sendStatus;
    std::shared_ptr<ui::Entry> browserLink;  // read-only: where browsers watch, to copy
    std::shared_ptr<ui::PickList> senders;  // senders heard on the network; a click fills host and port
    std::vector<sharing::HeardSender> heard;  // what `senders` shows, row for row
    std::shared_ptr<ui::Entry> recvHost;
    std::shared_ptr<ui::Entry> recvPort;
    std::shared_ptr<ui::Slider> bufferSlider;
    std::shared_ptr<ui::Label> bufferValue;
    std::shared_ptr<ui::Button> recvBtn;
    std::shared_ptr<ui::Label> recvStatus;
    std::shared_ptr<ui::ImageView> viewer;
    std::shared_ptr<ui::Check> autoFit;
    std::shared_ptr<ui::Label> info;
    ui::WidgetPtr mainBox;
};

// Creates the controls with their initial values, attaches the send
// button's, buffer slider's and receive button's handlers, and builds the
// layout tree.
std::unique_ptr<MainWindow> buildMainWindow(const std::shared_ptr<App>& app);

// The display list's entries beside the label 屏幕: "N：name（W×H）", the
// name left out when the system gives none; one entry, "1", when the list
// cannot be read.
std::vector<std::string> displayChoices(const sharing::Result<std::vector<Monitor>>& displays);

// One row of the senders list.
std::string senderRow(const sharing::HeardSender& h);
// Shows the senders heard (UI thread).
void showSenders(MainWindow& m, std::vector<sharing::HeardSender> heard);

// Full screen shows the received picture alone; leaving it puts the
// controls back as they were.
void setFullScreenView(MainWindow& m, ui::Window& w, bool on);
// Double-click on the picture and F11 switch full screen; Esc leaves it.
void attachFullScreen(MainWindow& m, ui::Window& w);

// What closing the window does.
void onWindowClose(App& app);

}  // namespace pc_client
