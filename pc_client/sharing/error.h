// Error values shared by every module: a failure carries the platform's (or
// the program's own) message text and, where one exists, the system's code.
// Nothing is thrown across tasks; operations return these beside results.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace sharing {

struct Error {
    std::string text;  // shown unchanged inside the window's status lines
    int code = 0;      // errno / WSA code where the failure came from the system

    Error() = default;
    explicit Error(std::string t, int c = 0) : text(std::move(t)), code(c) {}
};

using Failure = std::optional<Error>;  // empty means success

// A value or a failure: exactly one of the two is meaningful. On failure the
// value is left default-constructed (an empty payload, no picture).
template <class T>
struct Result {
    T value{};
    Failure err;

    bool ok() const { return !err.has_value(); }
    static Result fail(Error e) { Result r; r.err = std::move(e); return r; }
};

// The message text of a system error number (strerror_r / FormatMessage).
std::string systemErrorText(int code);
inline Error systemError(int code) { return Error(systemErrorText(code), code); }

}  // namespace sharing
