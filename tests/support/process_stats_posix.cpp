/*
 * Counts entries of /proc/self directories, skipping dot names, for descriptors and threads, and
 * reads peak memory from getrusage, whose ru_maxrss Linux gives in KiB.
 */
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

#include "process_stats.h"

namespace testsupport {

namespace {

template <class F>
void eachEntry(const char* dir, F f) {
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') f(e->d_name);
        closedir(d);
    }
}

}  // namespace

int openDescriptorCount() {
    int n = 0;
    eachEntry("/proc/self/fd", [&](const char*) { ++n; });
    // opendir holds a descriptor that shows up in its own listing, so one entry is subtracted.
    return n - 1;  // the directory's own descriptor
}

int highestDescriptor() {
    int hi = -1;
    // The directory's own descriptor is counted here too.
    eachEntry("/proc/self/fd", [&](const char* name) { hi = std::max(hi, std::atoi(name)); });
    return hi;
}

int threadCount() {
    int n = 0;
    eachEntry("/proc/self/task", [&](const char*) { ++n; });
    return n;
}

long peakMemoryKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace testsupport
