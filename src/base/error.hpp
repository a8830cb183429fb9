#pragma once
// The one failure value of kiv's operations. Readers that fold a failure into absence return
// std::optional instead, and a condition kiv cannot go on from throws FatalError (fatal.hpp).

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace kiv {

// Only the distinctions some caller acts on.
enum class ErrorKind {
    Failed,    // refused or failed by a rule of kiv's own; the message says why
    Os,        // the operating system's error, or a write it cut short; `code` holds it
    Database,  // SQLite's; `code` holds its extended result code, in sqlite_category()
    Address,   // text that is no address an agent listens on
};

struct Error {
    ErrorKind kind = ErrorKind::Failed;
    std::string message;  // shown to the user as it stands
    std::error_code code;

    static Error failed(std::string message) { return Error{ErrorKind::Failed, std::move(message), {}}; }
    // The message is the code's own text (os_error_text).
    static Error os(std::error_code code);
    static Error sqlite(int code, std::string message);

    // Another connection holds the database's lock (SQLITE_BUSY and its extended codes).
    bool busy() const;
    // The same failure, its message led by what was being done ("context: message").
    Error within(std::string_view context) const;
};

// An operating-system error's text, the one way kiv shows it: valid UTF-8 (Windows gives its
// own in UTF-16, never through the ANSI code page), no white space at either end (Windows ends
// its texts with a line break).
std::string os_error_text(std::error_code code);
// Platform piece of os_error_text: the system category's text for a code, as UTF-8 when the
// platform can say so.
std::string system_error_text(int value);

// An operating system's error code as the one failure value: success when it holds none.
inline std::expected<void, Error> os_outcome(std::error_code code) {
    if (code) return std::unexpected(Error::os(code));
    return {};
}

// A failure of kiv's own, ready to return from a function that gives std::expected.
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error::failed(std::move(message)));
}

// A failure kiv goes on without, on purpose; `why` says why where the ignore is written, so
// that no result is dropped unexplained. Only failure values: an expected, an error code, or
// the bool of a step that may fail.
template <class Result>
requires requires(const Result& result) {
    static_cast<bool>(result);
}
constexpr void ignore_failure(const Result& /*result*/, std::string_view /*why*/) noexcept {}

// SQLite's result codes as error codes; the message is SQLite's text for the code.
const std::error_category& sqlite_category();

// std::expected's and_then, which the C++ library of g++ 12 lacks: `op` on the value, or the error.
template <class T, class Op>
auto and_then(const std::expected<T, Error>& result, Op&& op) -> std::invoke_result_t<Op, const T&> {
    if (!result) return std::unexpected(result.error());
    return std::invoke(std::forward<Op>(op), *result);
}

}  // namespace kiv
