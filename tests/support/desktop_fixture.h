// Test fixture: a GoogleTest fixture whose tests run on a 1920x1080 test
// desktop (see desktop.h), started before each test and gone after it.
#pragma once

#include <gtest/gtest.h>

#include "desktop.h"

namespace testsupport {

class FullHdDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        desktop_ = startTestDesktop(1920, 1080, &why);
        ASSERT_TRUE(desktop_) << why;
    }
    std::unique_ptr<TestDesktop> desktop_;
};

}  // namespace testsupport
