/*
 * Accepts the running desktop only when its primary screen size matches the request; otherwise
 * returns null and writes both sizes into *why, if given.
 */
#include <windows.h>

#include "desktop.h"

namespace testsupport {

std::unique_ptr<TestDesktop> startTestDesktop(int width, int height, std::string* why) {
    const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    if (w == width && h == height) return std::make_unique<TestDesktop>();
    if (why)
        *why = "the desktop is " + std::to_string(w) + "x" + std::to_string(h) + ", the test needs " +
               std::to_string(width) + "x" + std::to_string(height);
    return nullptr;
}

}  // namespace testsupport
