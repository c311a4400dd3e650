// The machine's LAN IPv4 addresses for the info line: the platform lists
// its interface addresses (net_interfaces_posix.cpp / _win32.cpp), the
// common rule here keeps unicast IPv4 ones (IPv4-mapped IPv6 included),
// drops loopback, and keeps the platform's order and any duplicates.
// LocalAddresses keeps the list between the status refresher's cycles and
// lists again only when the system reports an address change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace pc_client {

struct InterfaceAddress {
    std::vector<uint8_t> bytes;  // 4 (IPv4) or 16 (IPv6) bytes
    bool hasPrefix = false;      // a unicast address given with its network prefix
    int prefixLength = -1;       // its length in bits, where the system gives it
};

// Every interface address of the machine, in the platform's order.
sharing::Result<std::vector<InterfaceAddress>> interfaceAddresses();

// The dotted-decimal LAN IPv4 addresses among `addrs`.
std::vector<std::string> lanIPv4(const std::vector<InterfaceAddress>& addrs);

// The IPv4 broadcast addresses of the networks among `addrs` (loopback and
// networks too small to broadcast on left out), each once, in order.
std::vector<std::string> lanBroadcasts(const std::vector<InterfaceAddress>& addrs);

// The system's reports that an interface address came or went (a netlink
// listener, an address-change notification). Not thread-safe: one owner
// asks it.
class AddressChanges {
public:
    virtual ~AddressChanges() = default;
    // True when a change was reported since the last call, or when reports
    // may have been lost.
    virtual bool take() = 0;
    // The platform's listener; null where there is none.
    static std::unique_ptr<AddressChanges> open();
};

// The last list read, read again when `changes` reports a change, when
// there is no listener, and every kRecheck regardless (a listener that
// never reports must not freeze the list). Called under its owner's lock.
class LocalAddresses {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kRecheck{10};

    LocalAddresses(std::function<std::vector<std::string>()> read, std::unique_ptr<AddressChanges> changes)
        : read_(std::move(read)), changes_(std::move(changes)) {}

    const std::vector<std::string>& current(Clock::time_point now = Clock::now());

private:
    std::function<std::vector<std::string>()> read_;
    std::unique_ptr<AddressChanges> changes_;
    std::vector<std::string> list_;
    std::optional<Clock::time_point> readAt_;
};

}  // namespace pc_client
