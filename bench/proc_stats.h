// Benchmark helper: CPU time and resident memory of a process, read from
// /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace bench {

// User plus system CPU seconds in a /proc stat file.
inline double cpuSecondsIn(const std::string& statPath) {
    std::ifstream f(statPath);
    std::string all((std::istreambuf_iterator<char>(f)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// User plus system CPU seconds that `pid` has used so far.
inline double cpuSecondsOf(pid_t pid) { return cpuSecondsIn("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds and context switches of each thread of `pid`, by thread id.
struct ThreadUse {
    double cpuSeconds = 0;
    long switches = 0;
};
inline std::map<int, ThreadUse> threadsOf(pid_t pid) {
    std::map<int, ThreadUse> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int tid = std::stoi(e->d_name);
        ThreadUse& u = out[tid];
        // schedstat's first field: nanoseconds on a CPU, finer than stat's ticks.
        std::ifstream sched(dir + "/" + e->d_name + "/schedstat");
        double ns = 0;
        u.cpuSeconds = sched >> ns ? ns / 1e9 : cpuSecondsIn(dir + "/" + e->d_name + "/stat");
        std::ifstream f(dir + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.find("voluntary_ctxt_switches:") != std::string::npos) u.switches += std::stol(line.substr(line.find(':') + 1));
    }
    closedir(d);
    return out;
}

// CPU seconds the threads `pid` has now have used so far, to the
// nanosecond (schedstat) where /proc/<pid>/stat counts 10-ms ticks; threads
// that already ended are not in it, so compare two readings only over a
// time in which no thread ends.
inline double cpuSecondsFine(pid_t pid) {
    double sum = 0;
    for (const auto& [tid, use] : threadsOf(pid)) sum += use.cpuSeconds;
    return sum;
}

inline long rssKb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace bench
