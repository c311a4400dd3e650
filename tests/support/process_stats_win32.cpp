/*
 * Uses the process handle count, a thread snapshot filtered by this process's id, and the peak
 * working set converted from bytes to KiB.
 */
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>

#include "process_stats.h"

namespace testsupport {

int openDescriptorCount() {
    DWORD n = 0;
    GetProcessHandleCount(GetCurrentProcess(), &n);
    return static_cast<int>(n);
}

int threadCount() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    // -1 tells the caller the snapshot could not be taken.
    if (snap == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    int n = 0;
    THREADENTRY32 e{};
    // Thread32First fails unless dwSize is set first.
    e.dwSize = sizeof e;
    for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e))
        if (e.th32OwnerProcessID == self) ++n;
    CloseHandle(snap);
    return n;
}

long peakMemoryKb() {
    PROCESS_MEMORY_COUNTERS c{};
    c.cb = sizeof c;
    // 0 when the memory query fails.
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c)) return 0;
    return static_cast<long>(c.PeakWorkingSetSize / 1024);
}

}  // namespace testsupport
