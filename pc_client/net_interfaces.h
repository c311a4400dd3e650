// The machine's LAN IPv4 addresses for the info line: the platform lists
// its interface addresses (net_interfaces_posix.cpp / _win32.cpp), the
// common rule here keeps unicast IPv4 ones (IPv4-mapped IPv6 included),
// drops loopback, and keeps the platform's order and any duplicates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sharing/error.h"

namespace pc_client {

struct InterfaceAddress {
    std::vector<uint8_t> bytes;  // 4 (IPv4) or 16 (IPv6) bytes
    bool hasPrefix = false;      // a unicast address given with its network prefix
};

// Every interface address of the machine, in the platform's order.
sharing::Result<std::vector<InterfaceAddress>> interfaceAddresses();

// The dotted-decimal LAN IPv4 addresses among `addrs`.
std::vector<std::string> lanIPv4(const std::vector<InterfaceAddress>& addrs);

}  // namespace pc_client
