// Test fixture: a screen of a known size for capture tests. On Linux it is
// a private Xvfb server that DISPLAY points at while it lives; on Windows it
// is the desktop the tests run on (under Wine, the X server the test run
// started), which must already have that size.
#pragma once

#include <memory>
#include <string>

namespace testsupport {

class TestDesktop {
public:
    virtual ~TestDesktop() = default;
};

// Null, with the reason in *why, when no such screen can be had.
std::unique_ptr<TestDesktop> startTestDesktop(int width, int height, std::string* why = nullptr);

}  // namespace testsupport
