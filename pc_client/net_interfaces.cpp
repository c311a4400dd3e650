/*
 * Turns the platform's interface list into dotted-decimal strings. ipv4Of finds the four IPv4
 * bytes of a plain or IPv4-mapped address, lanIPv4 keeps those addresses, and lanBroadcasts
 * derives each network's broadcast address. LocalAddresses::current returns a cached list and
 * calls the read function again after a reported change, on every call when there is no listener,
 * or once kRecheck has passed.
 */
#include "net_interfaces.h"

#include <algorithm>

namespace pc_client {

namespace {

// The address's four IPv4 bytes (IPv4-mapped IPv6 too), or null.
const uint8_t* ipv4Of(const InterfaceAddress& a) {
    if (a.bytes.size() == 4) return a.bytes.data();
    if (a.bytes.size() != 16) return nullptr;
    // The mapped form ::ffff:a.b.c.d is ten zero bytes, two 0xff bytes, then the IPv4 bytes at
    // offset 12.
    bool mapped = a.bytes[10] == 0xff && a.bytes[11] == 0xff;
    for (int i = 0; i < 10 && mapped; ++i) mapped = a.bytes[i] == 0;
    return mapped ? a.bytes.data() + 12 : nullptr;
}

std::string dotted(const uint8_t* v4) {
    return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
           std::to_string(v4[3]);
}

}  // namespace

std::vector<std::string> lanIPv4(const std::vector<InterfaceAddress>& addrs) {
    std::vector<std::string> out;
    for (const auto& a : addrs) {
        const uint8_t* v4 = ipv4Of(a);
        if (!a.hasPrefix || !v4 || v4[0] == 127) continue;
        out.push_back(dotted(v4));
    }
    return out;
}

std::vector<std::string> lanBroadcasts(const std::vector<InterfaceAddress>& addrs) {
    std::vector<std::string> out;
    for (const auto& a : addrs) {
        const uint8_t* v4 = ipv4Of(a);
        // /31 and /32 networks have no broadcast address.
        if (!a.hasPrefix || !v4 || v4[0] == 127 || a.prefixLength < 1 || a.prefixLength > 30) continue;
        const uint32_t host = ~0u >> a.prefixLength;
        const uint32_t ip = uint32_t(v4[0]) << 24 | uint32_t(v4[1]) << 16 | uint32_t(v4[2]) << 8 | v4[3];
        const uint32_t b = ip | host;
        const uint8_t bytes[4] = {uint8_t(b >> 24), uint8_t(b >> 16), uint8_t(b >> 8), uint8_t(b)};
        std::string text = dotted(bytes);
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    return out;
}

const std::vector<std::string>& LocalAddresses::current(Clock::time_point now) {
    // Reports are drained every time, so one seen now is not taken again
    // at the next call.
    const bool reported = !changes_ || changes_->take();
    // Example: after a read at 0 s with no report, a call at 9 s returns the cached list and a
    // call at 10 s reads again.
    if (reported || !readAt_ || now - *readAt_ >= kRecheck) {
        list_ = read_();
        readAt_ = now;
    }
    return list_;
}

}  // namespace pc_client
