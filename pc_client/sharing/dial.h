// Dialling, shared by the socket layers: the host resolved before the
// deadline (a name on a helper thread, so a hanging resolver cannot hold
// the caller past it), then each address tried in the time left. Each
// socket layer supplies what is its own: starting the socket library, one
// connect attempt, and its error codes. Called on whichever task dials.
// Also the time arithmetic both layers' waits share.
#pragma once

#include "net.h"

struct addrinfo;

namespace sharing::dialing {

// Supplied by the socket layer (net_posix.cpp, net_win32.cpp).
void startSockets();
// A connection to one resolved address, made before `deadline`.
Result<std::shared_ptr<Conn>> connectAddress(const addrinfo* ai, Clock::time_point deadline);
// getaddrinfo's non-zero result as an error; `sysErr` is errno as the
// lookup left it.
Error lookupFailure(int rc, int sysErr);
Error timedOut();
Error unreachable();

}  // namespace sharing::dialing

namespace sharing {

// Whole milliseconds left until `deadline`, rounded up so a wait never ends
// early; 0 once it has passed, at most about 24 days. For the socket layers'
// waits (poll, WaitForMultipleObjects).
inline int msUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
    if (left < 0) return 0;
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

}  // namespace sharing
