// Receiver: the TCP client of the receiving side. Each Start runs one
// connection task with its own stop signal: connect (8 s, name resolution
// included), read frames and hand each payload to OnFrame, report what it
// does through OnStatus in the window's Chinese texts, and after a failed
// or broken connection wait 3 s and connect again, until stopped. It never
// writes to the connection.
//
// Threads: the owner calls NewReceiver, Start and Stop (the UI thread); the
// callbacks run on the connection task with no Receiver lock held. An old
// task that is still blocked after a quick Stop/Start tests only its own
// stop signal before every callback, so it falls silent once stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/stop_signal.h"
#include "task_count.h"

namespace sharing {
class Conn;
}

namespace sharing {

class Receiver : public std::enable_shared_from_this<Receiver> {
public:
    // Starts a connection task towards host:port unless one is running.
    void Start(const std::string& host, int64_t port);
    // Gives the current start's stop signal and closes its connection, so a
    // read blocked in it ends at once; returns at once.
    void Stop();

    // Waits until the tasks of every start have ended (after Stop), or until
    // `deadline`; true if none runs. For the end of the program.
    bool WaitForTasks(std::chrono::steady_clock::time_point deadline) { return tasks.waitIdle(deadline); }

    std::function<void(std::vector<uint8_t> data)> OnFrame;
    std::function<void(const std::string& status)> OnStatus;

    static constexpr std::chrono::seconds kDialTimeout{8};
    static constexpr std::chrono::seconds kRetryDelay{3};

    // "host:port", or "[host]:port" when host holds a colon.
    static std::string address(const std::string& host, int64_t port);

private:
    void loop(std::string host, int64_t port, std::shared_ptr<StopSignal> ch);
    // Waits `d`; false when `ch` was given first.
    static bool sleep(const StopSignal& ch, std::chrono::nanoseconds d) { return !ch.waitFor(d); }
    void status(const StopSignal& ch, const std::string& text);

    // Keeps `conn` as the current start's connection for Stop to close;
    // false (and `conn` closed) when that start has been stopped already.
    bool hold(const std::shared_ptr<Conn>& conn, const StopSignal& ch);
    void letGo(const std::shared_ptr<Conn>& conn);

    std::mutex mu;  // guards running, stopCh and current
    bool running = false;
    std::shared_ptr<StopSignal> stopCh;
    std::shared_ptr<Conn> current;
    TaskCount tasks;
};

std::shared_ptr<Receiver> NewReceiver();

}  // namespace sharing
