#include "net_interfaces.h"

namespace pc_client {

std::vector<std::string> lanIPv4(const std::vector<InterfaceAddress>& addrs) {
    std::vector<std::string> out;
    for (const auto& a : addrs) {
        if (!a.hasPrefix) continue;
        const uint8_t* v4 = nullptr;
        if (a.bytes.size() == 4) {
            v4 = a.bytes.data();
        } else if (a.bytes.size() == 16) {
            bool mapped = a.bytes[10] == 0xff && a.bytes[11] == 0xff;
            for (int i = 0; i < 10 && mapped; ++i) mapped = a.bytes[i] == 0;
            if (mapped) v4 = a.bytes.data() + 12;
        }
        if (!v4 || v4[0] == 127) continue;
        out.push_back(std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
                      std::to_string(v4[3]));
    }
    return out;
}

const std::vector<std::string>& LocalAddresses::current(Clock::time_point now) {
    // Reports are drained every time, so one seen now is not taken again
    // at the next call.
    const bool reported = !changes_ || changes_->take();
    if (reported || !readAt_ || now - *readAt_ >= kRecheck) {
        list_ = read_();
        readAt_ = now;
    }
    return list_;
}

}  // namespace pc_client
