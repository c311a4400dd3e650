#include "net_interfaces.h"

#include <gtest/gtest.h>

#include "app.h"
#ifndef _WIN32
#include "system_addresses.h"
#endif

using pc_client::InterfaceAddress;
using pc_client::lanIPv4;

namespace {

InterfaceAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool prefix = true) { return {{a, b, c, d}, prefix}; }
InterfaceAddress v6(std::vector<uint8_t> bytes, bool prefix = true) { return {std::move(bytes), prefix}; }

TEST(LanIPv4, KeepsUnicastIPv4InOrderWithDuplicates) {
    const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 7};
    const std::vector<uint8_t> mappedLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    const std::vector<uint8_t> linkLocal6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::vector<uint8_t> almostMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 10, 0, 0, 8};
    struct Case {
        const char* name;
        std::vector<InterfaceAddress> in;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        {"only loopback", {v4(127, 0, 0, 1), v4(127, 1, 2, 3)}, {}},
        {"plain LAN address", {v4(127, 0, 0, 1), v4(192, 168, 1, 20)}, {"192.168.1.20"}},
        {"link-local IPv4 is listed", {v4(169, 254, 3, 4)}, {"169.254.3.4"}},
        {"IPv4-mapped IPv6", {v6(mapped)}, {"10.0.0.7"}},
        {"mapped loopback", {v6(mappedLoop)}, {}},
        {"real IPv6 is not", {v6(linkLocal6), v6(almostMapped)}, {}},
        {"no prefix is skipped", {v4(10, 1, 1, 1, false), v4(10, 1, 1, 2)}, {"10.1.1.2"}},
        {"duplicates and order kept", {v4(10, 0, 0, 9), v4(172, 16, 0, 1), v4(10, 0, 0, 9)},
         {"10.0.0.9", "172.16.0.1", "10.0.0.9"}},
        {"no leading zeros", {v4(10, 0, 100, 5)}, {"10.0.100.5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lanIPv4(c.in), c.out);
    }
}

TEST(NetInterfaces, ThisMachineListsNoLoopbackAndEveryAddressIsDotted) {
    auto r = pc_client::netInterfaces();
    ASSERT_TRUE(r.ok()) << r.err->text;
    for (const auto& ip : r.value) {
        EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
        EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3) << ip;
    }
#ifndef _WIN32
    // The same list as the system's own, read without the program's code.
    EXPECT_EQ(r.value, testsupport::systemLanIPv4());
#endif
}

}  // namespace
