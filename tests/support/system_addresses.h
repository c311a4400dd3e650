// Test oracle: the machine's LAN IPv4 addresses read straight from
// getifaddrs() and printed by inet_ntop, without the program's own listing
// or filter: every IPv4 interface address given with a netmask, outside
// 127.0.0.0/8, in the system's order. POSIX only.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::string> systemLanIPv4() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !i->ifa_netmask || i->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
        const std::string s = text;
        if (s.rfind("127.", 0) != 0) out.push_back(s);
    }
    freeifaddrs(list);
    return out;
}

}  // namespace testsupport
