#pragma once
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

// Result of an operation that either yields a value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const Error& error() const { return *error_; }

 private:
  std::optional<T> value_;
  std::optional<Error> error_;
};

}  // namespace orv
