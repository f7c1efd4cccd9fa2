#pragma once
// Failures are values: an Error carries a sentence and, optionally, the error
// that caused it. The process entry prints "Error: m" and then the causes.

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qf {

struct Error {
  std::string message;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, Error because)
      : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(because))) {}

  // The operating system's own text for an errno value, e.g.
  // "No such file or directory (os error 2)".
  static Error from_errno(int err);
  // from_errno(errno), read at the call.
  static Error last_os_error();

  // This message followed by every cause's, outermost first.
  std::vector<std::string> chain() const;
  // The OS error number when this error (not its causes) came from from_errno, else 0.
  int os_code = 0;
};

// The report of a failure that reaches the top of a run: "Error: m", then,
// when there are causes, an empty line, "Caused by:" and one line per cause
// (indented by four when there is one, numbered from 0 otherwise); ends with
// a line feed.
std::string format_error_report(const Error& e);

// What a stand-in for a subsystem that is not in this build returns. The
// command layer, which knows the command form that needed the subsystem,
// turns it into "command '<form>' is not available in this build".
Error not_in_this_build();
bool is_not_in_this_build(const Error& e);

// A value or an Error. Small on purpose: std::expected is C++23.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  T value_or(T other) const& { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::make_shared<Error>(std::move(err))) {}
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

 private:
  std::shared_ptr<Error> err_;
};

using Status = Result<void>;

}  // namespace qf

// Early return of an error: `QF_TRY(x, expr);` declares x from a Result<T>,
// `QF_CHECK(expr);` for Result<void>.
#define QF_CONCAT_INNER(a, b) a##b
#define QF_CONCAT(a, b) QF_CONCAT_INNER(a, b)
#define QF_TRY(var, expr)                                  \
  auto QF_CONCAT(qf_r_, __LINE__) = (expr);                \
  if (!QF_CONCAT(qf_r_, __LINE__).ok())                    \
    return std::move(QF_CONCAT(qf_r_, __LINE__)).error(); \
  auto var = std::move(QF_CONCAT(qf_r_, __LINE__)).value()
#define QF_CHECK(expr)                                            \
  do {                                                            \
    auto qf_s_ = (expr);                                          \
    if (!qf_s_.ok()) return std::move(qf_s_).error();             \
  } while (0)
