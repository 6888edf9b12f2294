#pragma once
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace orv {

// An error value as the rest of the system passes it around: a domain, a whole-number code and a text for people.
struct Error {
  std::string domain;
  long code = 0;
  std::string localizedDescription;

  Error() = default;
  Error(std::string d, long c, std::string text)
      : domain(std::move(d)), code(c), localizedDescription(std::move(text)) {}

  bool operator==(const Error&) const = default;
};

// The plain error used by the syncers and the vault manager: domain "QNSimpleError", code 0.
inline constexpr const char* kQNSimpleErrorDomain = "QNSimpleError";
inline Error simpleError(std::string text) { return Error(kQNSimpleErrorDomain, 0, std::move(text)); }

namespace detail {
// Reading the value of a failed Result (or the error of a successful one) is a programming error: it stops the
// process with a message in every build rather than read an empty optional.
[[noreturn]] inline void resultAccessFailure(const char* what, const Error* error) noexcept {
  if (error)
    std::fprintf(stderr, "orvalo: %s on a failed Result (%s %ld: %s)\n", what, error->domain.c_str(), error->code,
                 error->localizedDescription.c_str());
  else
    std::fprintf(stderr, "orvalo: %s on a successful Result\n", what);
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

// Result of an operation that either yields a value or an error. Ignoring one is a compile error
// (warnings are errors); reading the value of an error stops the process.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { check(); return *value_; }
  const T& value() const& { check(); return *value_; }
  T&& value() && { check(); return std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const {
    if (!error_) detail::resultAccessFailure("error()", nullptr);
    return *error_;
  }

 private:
  void check() const {
    if (!value_) detail::resultAccessFailure("value()", error_ ? &*error_ : nullptr);
  }

  std::optional<T> value_;
  std::optional<Error> error_;
};

// Result of an operation that yields nothing but may fail: Result<void>{} is success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Asserts success (stops the process on an error), like value() of a Result with a value.
  void value() const {
    if (error_) detail::resultAccessFailure("value()", &*error_);
  }
  const Error& error() const {
    if (!error_) detail::resultAccessFailure("error()", nullptr);
    return *error_;
  }
  // The error of a failure, nothing on success: the form completions pass on.
  const std::optional<Error>& failure() const { return error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace orv
