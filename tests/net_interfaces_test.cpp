/*
 * Tests how interface addresses become a list of dotted IPv4 strings (lanIPv4), and checks the
 * real netInterfaces against a list the test reads from the system itself. LocalAddresses caches
 * the result of a read function and reads again only when its AddressChanges listener reports a
 * change or a recheck period has passed. Time is passed in explicitly, so the test controls it. On
 * Linux, a forked child in a fresh network namespace checks that the real listener reports an
 * address change exactly once.
 */
#include "net_interfaces.h"

#include <gtest/gtest.h>

#include "app.h"
#ifndef _WIN32
#include "system_addresses.h"
#endif
#ifdef __linux__
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#endif

using pc_client::InterfaceAddress;
using pc_client::lanIPv4;

namespace {

// The second field is what the cases call the prefix. Passing false builds an address that lanIPv4
// must skip.
InterfaceAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool prefix = true) { return {{a, b, c, d}, prefix}; }
InterfaceAddress v6(std::vector<uint8_t> bytes, bool prefix = true) { return {std::move(bytes), prefix}; }

TEST(LanIPv4, KeepsUnicastIPv4InOrderWithDuplicates) {
    // This is an IPv4-mapped IPv6 address: ten zero bytes, then 0xff 0xff, then the IPv4 bytes
    // 10.0.0.7. almostMapped differs only by a 1 in byte 9, so it counts as real IPv6 and is
    // dropped.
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
    // Each case compares whole vectors, so order and repeats both matter.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lanIPv4(c.in), c.out);
    }
}

TEST(NetInterfaces, ThisMachineListsNoLoopbackAndEveryAddressIsDotted) {
    auto r = pc_client::netInterfaces();
    ASSERT_TRUE(r.ok()) << r.err->text;
    for (const auto& ip : r.value) {
        // rfind with position 0 tests for a prefix, so this fails for any address starting "127.".
        EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
        EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3) << ip;
    }
#ifndef _WIN32
    // The same list as the system's own, read without the program's code.
    EXPECT_EQ(r.value, testsupport::systemLanIPv4());
#endif
}

// A listener that says what the test tells it to.
class ToldChanges final : public pc_client::AddressChanges {
public:
    explicit ToldChanges(bool* changed) : changed_(changed) {}
    // Hands back the test's flag and clears it, so each reported change is seen by one take only.
    bool take() override { return std::exchange(*changed_, false); }

private:
    bool* changed_;
};

TEST(LocalAddresses, ListsAgainOnlyWhenAChangeWasReportedOrTheRecheckIsDue) {
    using pc_client::LocalAddresses;
    int reads = 0;
    std::vector<std::string> system = {"10.0.0.1"};
    // Counts reads and returns a copy of whatever `system` holds at the time of the call.
    auto read = [&] {
        ++reads;
        return system;
    };
    bool changed = false;
    LocalAddresses addrs(read, std::make_unique<ToldChanges>(&changed));
    const auto t0 = LocalAddresses::Clock::time_point{} + std::chrono::hours(1);

    EXPECT_EQ(addrs.current(t0), system);  // the first call always lists
    system = {"10.0.0.2"};
    // No report and only one second has passed, so the cached list comes back and no read happens.
    EXPECT_EQ(addrs.current(t0 + std::chrono::seconds(1)), std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(reads, 1);

    changed = true;
    // A pending report forces a read, and take clears the flag on the way.
    EXPECT_EQ(addrs.current(t0 + std::chrono::seconds(2)), system);
    EXPECT_EQ(reads, 2);
    EXPECT_FALSE(changed) << "the report was taken";

    // A change the listener never reported shows within the recheck.
    system = {"10.0.0.3"};
    // The recheck is measured from the last read (t0 + 2 s). Just under kRecheck the cache still
    // holds; at exactly kRecheck the next call reads again.
    EXPECT_EQ(addrs.current(t0 + std::chrono::seconds(2) + LocalAddresses::kRecheck - std::chrono::milliseconds(1)),
              std::vector<std::string>{"10.0.0.2"});
    EXPECT_EQ(addrs.current(t0 + std::chrono::seconds(2) + LocalAddresses::kRecheck), system);

    // Without a listener every call lists.
    LocalAddresses bare(read, nullptr);
    reads = 0;
    bare.current(t0);
    bare.current(t0);
    EXPECT_EQ(reads, 2);
}

#ifdef __linux__
// In a network namespace of its own (a child process), bringing up the
// loopback interface adds 127.0.0.1 and ::1: the listener opened before
// must report it, and report it only once.
TEST(AddressChanges, TheSystemListenerHearsAnAddressAdded) {
    // Forked so that unshare changes only the child. The child reports through its exit code: 0
    // means success, 77 means skip, and any other value is the step that failed.
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        // When a plain network namespace is refused, it retries with a user namespace as well,
        // which may be allowed without root.
        if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(77);
        auto changes = pc_client::AddressChanges::open();
        if (!changes) _exit(2);
        // A freshly opened listener must have nothing to report yet.
        if (changes->take()) _exit(3);
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        // The current flags are read first and then written back with IFF_UP added, so the
        // interface's other flags are kept.
        std::strcpy(ifr.ifr_name, "lo");
        if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) _exit(4);
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) _exit(5);
        // The kernel queues the report before the call returns.
        if (!changes->take()) _exit(6);
        // Bringing up lo adds two addresses, yet a second take must find nothing, because the
        // reports merge into one.
        if (changes->take()) _exit(7);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace may be made here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}
#endif

}  // namespace
