// The system's message for the few errors the tests provoke. On Linux the
// expected text is written out, so a wrong error number or a text of the
// program's own shows up. On Windows the platform's message for the right
// Winsock code is asked for instead: the texts depend on the system's
// language and differ between Windows and Wine, so none is written down.
#pragma once

#include <string>

#ifdef _WIN32
#include <winsock2.h>

#include "core/error.h"
#endif

namespace testsupport {

enum class SysErr { AddrInUse, ConnRefused, TimedOut };

inline std::string systemText(SysErr e) {
#ifdef _WIN32
    switch (e) {
        case SysErr::AddrInUse:
            return sharing::systemErrorText(WSAEADDRINUSE);
        case SysErr::ConnRefused:
            return sharing::systemErrorText(WSAECONNREFUSED);
        case SysErr::TimedOut:
            return sharing::systemErrorText(WSAETIMEDOUT);
    }
#else
    switch (e) {
        case SysErr::AddrInUse:
            return "Address already in use";
        case SysErr::ConnRefused:
            return "Connection refused";
        case SysErr::TimedOut:
            return "Connection timed out";
    }
#endif
    return {};
}

}  // namespace testsupport
