/*
 * Starts an Xvfb server of the requested size and points DISPLAY at it, replacing any value; the
 * returned desktop holds the server for as long as it lives.
 */
#include <cstdlib>

#include "desktop.h"
#include "xvfb.h"

namespace testsupport {

namespace {

struct XvfbDesktop : TestDesktop {
    explicit XvfbDesktop(std::unique_ptr<Xvfb> s) : server(std::move(s)) {}
    std::unique_ptr<Xvfb> server;
};

}  // namespace

std::unique_ptr<TestDesktop> startTestDesktop(int width, int height, std::string* why) {
    auto x = Xvfb::start(width, height, why);
    if (!x) return nullptr;
    setenv("DISPLAY", x->display().c_str(), 1);
    return std::make_unique<XvfbDesktop>(std::move(x));
}

}  // namespace testsupport
