// Errors as values: a message, the error it wraps, and an identity for the few errors callers test for.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tarv {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}

  const std::string& message() const { return msg_; }
  // The error this one wraps (through %w), or nullptr.
  const Error* cause() const { return cause_.get(); }
  // True when this error, or any error it wraps, is `target` (by identity).
  bool is(const Error& target) const;

  // A sentinel: an error with an identity of its own that `is` can find.
  static Error sentinel(std::string message);
  // An error with a message of its own that `is` takes for `kind` (a sentinel): one kind of failure whose text
  // varies, such as the system's reason for a failed write.
  static Error ofKind(const Error& kind, std::string message);

 private:
  friend Error wrapError(std::string message, const Error& cause);
  std::string msg_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> id_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The errors callers test for.
extern const Error errOffline;
extern const Error errCorrupt;
extern const Error errCanceled;

// One argument of `format`/`errorf`.
struct FmtArg {
  std::variant<std::string_view, int64_t, double, const Error*> v;
  FmtArg(std::string_view s) : v(s) {}
  FmtArg(const std::string& s) : v(std::string_view(s)) {}
  FmtArg(const char* s) : v(std::string_view(s)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) FmtArg(I i) : v(int64_t(i)) {}
  FmtArg(double d) : v(d) {}
  FmtArg(const Error& e) : v(&e) {}
};

// Formats with the verbs %s %d %q %v %w %.0f %.1f %5.1f %%.
std::string formatArgs(std::string_view fmt, std::initializer_list<FmtArg> args);
Error errorfArgs(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, {FmtArg(args)...});
}

// An error whose message is built from fmt; the argument printed by %w stays testable with `is`.
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  return errorfArgs(fmt, {FmtArg(args)...});
}

// A string in double quotes with backslashes, quotes and non-printable characters escaped.
std::string quote(std::string_view s);

}  // namespace tarv
