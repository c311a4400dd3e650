// Interface addresses from getifaddrs(). Entries without an address or a
// netmask (link-layer entries, point-to-point peers without a prefix) count
// as given without a prefix. On Linux a routing netlink socket that joined
// the address groups hears of every address added or removed.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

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
            if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET) {
                const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
                a.prefixLength = __builtin_popcount(m->sin_addr.s_addr);
            }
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

#ifdef __linux__
namespace {

class NetlinkChanges final : public AddressChanges {
public:
    explicit NetlinkChanges(int fd) : fd_(fd) {}
    ~NetlinkChanges() override { close(fd_); }
    NetlinkChanges(const NetlinkChanges&) = delete;
    NetlinkChanges& operator=(const NetlinkChanges&) = delete;

    bool take() override {
        bool any = false;
        char buf[8192];
        for (;;) {
            const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                any = true;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == ENOBUFS) {
                any = true;  // the socket overflowed: some reports were lost
            } else {
                // Drained (EAGAIN); any other failure leaves the listener
                // unusable, so every call then reads the list again.
                return any || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            }
        }
    }

private:
    int fd_;
};

}  // namespace

std::unique_ptr<AddressChanges> AddressChanges::open() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return nullptr;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<NetlinkChanges>(fd);
}
#else
std::unique_ptr<AddressChanges> AddressChanges::open() { return nullptr; }
#endif

}  // namespace pc_client
