#pragma once
// Errors are values: a Status is ok or carries a message; Result<T> is a value
// or a failed Status. Nothing here throws.

#include <optional>
#include <string>
#include <utility>

#include <fmt/printf.h>

namespace qv {

// A distinct error identity, compared by address, never by text.
struct StatusTag {
  const char* name;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Error(std::string message) { return Status(std::move(message), nullptr); }
  static Status Tagged(const StatusTag& tag, std::string message) {
    return Status(std::move(message), &tag);
  }
  // printf-style message, for the texts given with "%d"/"%s" placeholders.
  template <class... Args>
  static Status Errorf(const char* format, const Args&... args) {
    return Error(fmt::sprintf(format, args...));
  }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }
  bool Is(const StatusTag& tag) const { return tag_ == &tag; }

 private:
  Status(std::string message, const StatusTag* tag)
      : failed_(true), message_(std::move(message)), tag_(tag) {}

  bool failed_ = false;
  std::string message_;
  const StatusTag* tag_ = nullptr;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}  // NOLINT: must be an error

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace qv
