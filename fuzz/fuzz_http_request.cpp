// Fuzz target: a browser's request head as the sender reads it: where the
// head ends, then the verdict on it. Every input gets either a request for
// one of the two routes or one of the few statuses the sender answers with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sharing/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace http = sharing::http;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto end = http::headEnd(bytes);
    if (!end) return 0;
    if (*end > bytes.size()) std::abort();
    const http::Parsed p = http::parseRequest(bytes.substr(0, *end));
    if (p.request.has_value() != (p.status == 0)) std::abort();
    switch (p.status) {
    case 0: case 400: case 404: case 405: case 431: case 505:
        break;
    default:
        std::abort();
    }
    (void)http::errorResponse(p.status ? p.status : 404);
    return 0;
}
