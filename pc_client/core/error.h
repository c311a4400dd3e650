// Error values shared by every module: a failure carries the platform's (or
// the program's own) message text and, where one exists, the system's code.
// Nothing is thrown across tasks; operations return these beside results.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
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
// value is left default-constructed (an empty payload, no picture). Both
// convert implicitly, so a function returns either as it is.
template <class T>
struct Result {
    T value{};
    Failure err;

    Result() = default;
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Result>)
    Result(U&& v) : value(std::forward<U>(v)) {}
    Result(Error e) : err(std::move(e)) {}

    bool ok() const { return !err.has_value(); }
    static Result fail(Error e) { return Result(std::move(e)); }
};

// The message text of a system error number (strerror_r / FormatMessage).
std::string systemErrorText(int code);
inline Error systemError(int code) { return Error(systemErrorText(code), code); }

}  // namespace sharing
