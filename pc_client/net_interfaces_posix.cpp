// Interface addresses from getifaddrs(). Entries without an address or a
// netmask (link-layer entries, point-to-point peers without a prefix) count
// as given without a prefix.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net_interfaces.h"

namespace pc_client {

sharing::Result<std::vector<InterfaceAddress>> interfaceAddresses() {
    using R = sharing::Result<std::vector<InterfaceAddress>>;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return R::fail(sharing::systemError(errno));
    R out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        InterfaceAddress a;
        a.hasPrefix = i->ifa_netmask != nullptr;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* s = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            const auto* b = reinterpret_cast<const uint8_t*>(&s->sin_addr);
            a.bytes.assign(b, b + 4);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* s = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            const auto* b = reinterpret_cast<const uint8_t*>(&s->sin6_addr);
            a.bytes.assign(b, b + 16);
        } else {
            continue;
        }
        out.value.push_back(std::move(a));
    }
    freeifaddrs(list);
    return out;
}

}  // namespace pc_client
