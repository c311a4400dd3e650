// A real broadcast from one "machine" to another: two network namespaces
// joined by a veth pair, the real program's announcing and listening in
// each (tests/support/discovery_peer.cpp). Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sharing/net.h"

namespace {

// Appends a redirect so the command's output is thrown away, and returns std::system's status;
// every check below treats only 0 as success.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Deletes both namespaces on scope exit, so every GTEST_SKIP after the first namespace exists
// still cleans up. The result of each deletion is ignored, so deleting b before it was made does
// no harm.
struct Namespaces {
    std::string a, b;
    bool made = false;
    ~Namespaces() {
        if (!made) return;
        run("ip netns del " + a);
        run("ip netns del " + b);
    }
};

}  // namespace

TEST(DiscoveryAcrossMachines, ABroadcastCrossesFromOneNamespaceToAnother) {
    if (geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
    if (run("ip -V") != 0) GTEST_SKIP() << "no ip command (iproute2)";
    // The process id goes into every namespace and link name, so two runs at once never share a
    // name.
    const std::string id = std::to_string(getpid());
    Namespaces ns{"pcdisc" + id + "a", "pcdisc" + id + "b"};
    if (run("ip netns add " + ns.a) != 0) GTEST_SKIP() << "this system does not let us make network namespaces";
    // Set as soon as namespace a exists, so any skip from here on still triggers deletion.
    ns.made = true;
    if (run("ip netns add " + ns.b) != 0 || run("ip netns exec " + ns.b + " true") != 0)
        GTEST_SKIP() << "this system does not let us enter network namespaces";
    const std::string va = "pcv" + id + "a", vb = "pcv" + id + "b";
    for (const std::string& cmd : {
             "ip link add " + va + " type veth peer name " + vb,
             "ip link set " + va + " netns " + ns.a,
             "ip link set " + vb + " netns " + ns.b,
             "ip -n " + ns.a + " addr add 10.231.7.1/24 dev " + va,
             "ip -n " + ns.b + " addr add 10.231.7.2/24 dev " + vb,
             "ip -n " + ns.a + " link set " + va + " up",
             "ip -n " + ns.b + " link set " + vb + " up",
             "ip -n " + ns.a + " link set lo up",
             "ip -n " + ns.b + " link set lo up",
         })
        if (run(cmd) != 0) GTEST_SKIP() << "this system cannot join two namespaces: " << cmd;

    // The sender runs until its stdin closes.
    FILE* sender = popen(("ip netns exec " + ns.a + " " DISCOVERY_PEER " send 6001 >/dev/null").c_str(), "w");
    ASSERT_NE(sender, nullptr);
    // The listener prints one line per peer it hears. fgets blocks until that line arrives or the
    // listener exits.
    FILE* listener = popen(("ip netns exec " + ns.b + " " DISCOVERY_PEER " listen 60").c_str(), "r");
    ASSERT_NE(listener, nullptr);
    char line[512] = {};
    const bool got = std::fgets(line, sizeof line, listener) != nullptr;
    // The listener is closed first. Closing the sender's stdin afterwards is what ends the sender.
    const int listenRc = pclose(listener);
    pclose(sender);
    ASSERT_TRUE(got) << "nothing heard in 60 s";
    EXPECT_EQ(listenRc, 0);
    // The line expected is the source address seen on the veth link, the announced port and the
    // host name.
    EXPECT_EQ(std::string(line), "10.231.7.1 6001 " + sharing::localHostName() + "\n")
        << "the sender's address on the link, its port and its host name";
}
