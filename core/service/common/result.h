// Error values. Operations of the service return an error value beside their
// result instead of throwing: `Status` is "no error or one Error", and
// `Result<T>` is "a T or one Error". An Error carries one message text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace uvivi {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The outcome of an operation without a value: success, or one Error.
// Callers decide on ok() (`if (auto err = f(); !err.ok())`), never on an
// error's wording.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  Status(std::nullopt_t) {}                          // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }
  const Error& operator*() const { return *error_; }
  const Error* operator->() const { return &*error_; }

 private:
  std::optional<Error> error_;
};

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}       // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}   // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace uvivi
