// Interface addresses from GetAdaptersAddresses: every unicast address of
// every adapter, with its prefix length (always given on Windows). Address
// changes come from NotifyUnicastIpAddressChange, whose callback runs on a
// system thread and only raises a flag.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <atomic>
#include <vector>

#include "net_interfaces.h"

namespace pc_client {

sharing::Result<std::vector<InterfaceAddress>> interfaceAddresses() {
    using R = sharing::Result<std::vector<InterfaceAddress>>;
    // When the buffer is too small, GetAdaptersAddresses writes the size it needs into `size`, so
    // each retry resizes to that. Four tries allow for adapters added between calls.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    // Any other failure, or a fourth overflow in a row, is reported with the Windows error code.
    if (rc != NO_ERROR) return R::fail(sharing::systemError(static_cast<int>(rc)));
    R out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next)
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            const sockaddr* sa = u->Address.lpSockaddr;
            InterfaceAddress ia;
            // Every unicast entry carries an on-link prefix length, so all of them count as having
            // a prefix. The flags leave anycast, multicast and DNS server lists out.
            ia.hasPrefix = true;
            ia.prefixLength = u->OnLinkPrefixLength;
            if (sa->sa_family == AF_INET) {
                const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
                ia.bytes.assign(b, b + 4);
            } else if (sa->sa_family == AF_INET6) {
                const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
                ia.bytes.assign(b, b + 16);
            } else {
                continue;
            }
            out.value.push_back(std::move(ia));
        }
    return out;
}

namespace {

// Turns system callbacks into the polled take(). The callback only sets an atomic flag, and take()
// reads and clears it in one step. A burst of changes between two calls therefore counts once.
class NotifiedChanges final : public AddressChanges {
public:
    NotifiedChanges() = default;
    NotifiedChanges(const NotifiedChanges&) = delete;
    NotifiedChanges& operator=(const NotifiedChanges&) = delete;
    // Returns once no callback runs any more.
    ~NotifiedChanges() override {
        if (handle_) CancelMibChangeNotify2(handle_);
    }

    bool start() {
        // Registers onChange with this object as its context, and FALSE asks for no initial
        // notification. The object lives on the heap and is not copyable, so the pointer the
        // callback gets stays valid until the destructor cancels the registration.
        return NotifyUnicastIpAddressChange(AF_UNSPEC, &NotifiedChanges::onChange, this, FALSE, &handle_) == NO_ERROR;
    }

    bool take() override { return changed_.exchange(false); }

private:
    static void WINAPI onChange(void* self, MIB_UNICASTIPADDRESS_ROW*, MIB_NOTIFICATION_TYPE) {
        static_cast<NotifiedChanges*>(self)->changed_.store(true);
    }

    std::atomic<bool> changed_{false};
    HANDLE handle_ = nullptr;
};

}  // namespace

std::unique_ptr<AddressChanges> AddressChanges::open() {
    auto c = std::make_unique<NotifiedChanges>();
    // A failed registration leaves handle_ null, so the destructor cancels nothing and no listener
    // is returned. LocalAddresses then reads the list on every call.
    if (!c->start()) return nullptr;
    return c;
}

}  // namespace pc_client
