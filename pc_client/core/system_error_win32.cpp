// The system's message text for a Windows or Winsock error code
// (FormatMessage), as UTF-8.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "error.h"
#include "utf8_win32.h"

namespace sharing {

// FormatMessageW allocates the buffer itself and stores its pointer through &buf, hence the cast.
// n is the count of wide characters written, or 0 on failure.
std::string systemErrorText(int code) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string out;
    // The system text ends in a line break, so trailing CR, LF and spaces are cut to keep status
    // lines on one line.
    if (n && buf) {
        out = utf8FromWide(std::wstring_view(buf, n));
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    }
    if (buf) LocalFree(buf);
    // If the system has no text, the result falls back to "error 10054"-style text, so it is never
    // empty.
    if (out.empty()) out = "error " + std::to_string(code);
    return out;
}

}  // namespace sharing
