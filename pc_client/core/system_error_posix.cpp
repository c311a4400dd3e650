// The system's message text for an errno value.
#include <cstring>

#include "error.h"

namespace sharing {

std::string systemErrorText(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    return std::string(strerror_r(code, buf, sizeof buf));
}

}  // namespace sharing
