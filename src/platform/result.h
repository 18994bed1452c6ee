// Failures as values. Every operation that can fail across a module boundary
// returns Result<T>: either its value or an Error holding a short code text
// (snake case, such as "path_not_allowed"). The code text is what the panel
// sees; code that acts on a particular failure tests its ErrorKind instead.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace brimvale {

// The failures some caller tells apart from the rest and acts on; every
// other failure is `other`. The kind never reaches the panel: the code text
// of the failure does.
enum class ErrorKind {
  Other,
  NotFound,     // a path or one of its parents does not exist
  Exists,        // an exclusive create met an existing file
  StartFailed,  // a child process could not be started
  TimedOut,     // an awaited answer did not come in time
  BrokenLock,   // a lock was left broken by a holder that failed
};

struct Error {
  std::string code;
  ErrorKind kind = ErrorKind::Other;

  // The failure of everything that needs a lock left broken.
  static Error broken_lock() { return Error{"internal", ErrorKind::BrokenLock}; }
  friend bool operator==(const Error&, const Error&) = default;
};

// A std::expected that must not be dropped unread: a caller that has no use
// for a failure says so with `(void)` and a comment giving the reason.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

// Shorthand for returning a failure: `return fail("file_write");`.
inline std::unexpected<Error> fail(std::string code) {
  return std::unexpected<Error>(Error{std::move(code)});
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
// A failure callers may act on: `return fail(ErrorKind::Exists, "exists");`.
inline std::unexpected<Error> fail(ErrorKind kind, std::string code) {
  return std::unexpected<Error>(Error{std::move(code), kind});
}

}  // namespace brimvale

// Propagation helpers that keep call sites flat (GCC 12's std::expected has
// no and_then on every overload we need).
#define BRIMVALE_CONCAT_INNER(a, b) a##b
#define BRIMVALE_CONCAT(a, b) BRIMVALE_CONCAT_INNER(a, b)

// TRY(expr): returns the error of expr, if any, from the enclosing function.
#define BRIMVALE_TRY(expr)                                              \
  do {                                                                  \
    auto&& _brimvale_r = (expr);                                        \
    if (!_brimvale_r) return ::std::unexpected(_brimvale_r.error());    \
  } while (0)

// ASSIGN_OR_RETURN(lhs, expr): lhs = the value of expr, or return its error.
#define BRIMVALE_ASSIGN_OR_RETURN(lhs, expr)                                   \
  auto BRIMVALE_CONCAT(_brimvale_r_, __LINE__) = (expr);                       \
  if (!BRIMVALE_CONCAT(_brimvale_r_, __LINE__))                                \
    return ::std::unexpected(BRIMVALE_CONCAT(_brimvale_r_, __LINE__).error()); \
  lhs = std::move(*BRIMVALE_CONCAT(_brimvale_r_, __LINE__))
