// The status refresher: every 500 ms it takes a status snapshot from the
// App (on its own task) and posts a status update to the UI thread, which
// rewrites the send line while sending is on, the receive line while
// receiving is on, and the info line always. A role's line is written only
// when the role is on both in the snapshot and when the update runs, so a
// stop's own text is never overwritten by an older snapshot. A snapshot
// equal to the one posted last (no role operation in between either) would
// write the very same texts again, so it is not posted: the UI thread
// sleeps on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "core/stop_signal.h"
#include "ui/toolkit.h"

namespace pc_client {

std::string sendLine(const StatusSnapshot& s);
std::string recvLine(const StatusSnapshot& s);
std::string infoText(const std::vector<std::string>& ips);
// Where a browser watches while sending (one address per LAN address), or
// why it cannot; empty while not sending.
std::string browserLine(const StatusSnapshot& s);

// Whether each role is on as the status update runs (App::sendOn/recvOn).
struct RolesNow {
    bool send = false;
    bool recv = false;
};

// The status update, run on the UI thread; the browser line goes with the
// send line.
void applyStatus(const StatusSnapshot& s, RolesNow now, ui::Label& sendStatus, ui::Label& recvStatus, ui::Label& info,
                 ui::Entry* browser = nullptr);

class StatusRefresher {
public:
    // `more` runs on the UI thread with each update after the lines are
    // written (the senders list).
    StatusRefresher(std::shared_ptr<App> app, ui::UiThread& ui, std::shared_ptr<ui::Label> sendStatus,
                    std::shared_ptr<ui::Label> recvStatus, std::shared_ptr<ui::Label> info,
                    std::shared_ptr<ui::Entry> browser = nullptr,
                    std::function<void(const StatusSnapshot&)> more = nullptr);
    // One cycle: snapshot, then post the update if anything changed.
    void cycle();
    // Cycles every 500 ms until `stop` is given.
    void run(const sharing::StopSignal& stop);

    static constexpr std::chrono::milliseconds kTick{500};

private:
    std::shared_ptr<App> app_;
    ui::UiThread& ui_;
    std::shared_ptr<ui::Label> send_, recv_, info_;
    std::shared_ptr<ui::Entry> browser_;
    std::function<void(const StatusSnapshot&)> more_;
    std::optional<StatusSnapshot> posted_;  // this task's own
};

}  // namespace pc_client
