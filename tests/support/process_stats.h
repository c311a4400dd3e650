// Test fixture: counts of what this process holds, for checking that work
// that ends leaves no socket or thread behind. One implementation per
// platform: /proc on Linux, the process's handle count and a thread
// snapshot on Windows.
#pragma once

namespace testsupport {

// Open descriptors (Linux) or kernel handles (Windows) of this process.
int openDescriptorCount();
// Threads of this process.
int threadCount();
// The most memory this process has had resident so far, in KiB.
long peakMemoryKb();
#ifndef _WIN32
// The highest descriptor number open in this process.
int highestDescriptor();
#endif

}  // namespace testsupport
