#include "program.h"

#include <cstdio>
#include <thread>

#include "render_loop.h"
#include "core/stop_signal.h"
#include "status_refresher.h"
#include "window_icon.h"

namespace pc_client {

int runProgram(const std::function<void(ProgramParts&)>& onReady, const ProgramOptions& options) {
    std::shared_ptr<App> app = NewApp();

    ui::Application myApp;
    std::unique_ptr<ui::Window> w =
        myApp.ok() ? myApp.newWindow(kWindowTitle, static_cast<int>(kWindowWidth), static_cast<int>(kWindowHeight))
                   : nullptr;
    if (!w) {
        std::fprintf(stderr, "无法打开窗口：%s\n", myApp.failure().c_str());
        return 1;
    }
    w->resize(kWindowWidth, kWindowHeight);
    std::vector<ui::Window::IconImage> icon;
    for (const auto& i : icon::kImages) icon.push_back({i.width, i.height, i.rgba});
    w->setIcon(icon);
    std::unique_ptr<MainWindow> mw = buildMainWindow(app);

    double lastAspect = 0;
    sharing::StopSignal stop;  // given when the event loop has ended
    RenderLoop render(app, myApp.uiThread(), [&](PicturePtr pic, double asp) {
        showPicture(*mw->viewer, *mw->autoFit, *w, lastAspect, std::move(pic), asp);
    });
    std::thread renderTask([&] { render.run(); });
    app->StartDiscovery(options.announcePort, options.announceTo);
    StatusRefresher status(app, myApp.uiThread(), mw->sendStatus, mw->recvStatus, mw->info, mw->browserLink,
                           [m = mw.get()](const StatusSnapshot& s) { showSenders(*m, s.senders); });
    std::thread statusTask([&] { status.run(stop); });

    w->setOnClose([app] { onWindowClose(*app); });
    w->setContent(mw->mainBox);
    attachFullScreen(*mw, *w);
    if (onReady) {
        ProgramParts parts{app, mw.get(), w.get(), &myApp.uiThread()};
        onReady(parts);
    }
    w->showAndRun();

    // The two tasks post into the window's queue: end them before it goes.
    stop.give();
    render.stop();
    renderTask.join();
    statusTask.join();
    // Closing stopped both roles; let their tasks finish before the process
    // tears down what they may still touch (bounded: a dial can hang).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    app->sender()->WaitForTasks(deadline);
    app->receiver()->WaitForTasks(deadline);
    return 0;
}

}  // namespace pc_client
