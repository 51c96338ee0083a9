#pragma once
// IoError and Result: how file operations inside the library fail. Only the
// text form of an IoError ever reaches a host.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quarnel {

enum class IoErrorKind {
  Os,            // carries an errno value
  InvalidInput,  // carries a message
  InvalidData,   // carries a message
  Other,         // carries a message
};

// A message kind may also carry the errno of the system call that failed
// behind its fixed text (say, "failed to open or map file" after ENOENT): the
// text stays the message, and hosts get the number through
// mmap_engine_last_os_error.
class IoError {
 public:
  static IoError from_errno(int code) { return IoError(IoErrorKind::Os, code, {}); }
  static IoError invalid_input(std::string message, int os_code = 0) {
    return IoError(IoErrorKind::InvalidInput, os_code, std::move(message));
  }
  static IoError invalid_data(std::string message, int os_code = 0) {
    return IoError(IoErrorKind::InvalidData, os_code, std::move(message));
  }
  static IoError other(std::string message, int os_code = 0) {
    return IoError(IoErrorKind::Other, os_code, std::move(message));
  }

  IoErrorKind kind() const noexcept { return kind_; }
  // The errno value behind the error: always set for IoErrorKind::Os; for a
  // message kind, the one it was given, 0 when no system call failed.
  int os_code() const noexcept { return os_code_; }
  const std::string& message() const noexcept { return message_; }

  // For an errno: the system's description, then " (os error N)".
  // Otherwise the message alone.
  std::string to_string() const;

 private:
  IoError(IoErrorKind kind, int os_code, std::string message)
      : kind_(kind), os_code_(os_code), message_(std::move(message)) {}

  IoErrorKind kind_;
  int os_code_;
  std::string message_;
};

// A value or an IoError.
template <class T>
class [[nodiscard]] Result {
 public:
  // Implicit on purpose, so that a function returning a Result says
  // `return value;` or `return IoError::from_errno(errno);`.
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(IoError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const IoError& error() const& { return std::get<1>(v_); }
  IoError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, IoError> v_;
};

// The value of a step, or nullopt with the reason kept in `failure`: for
// loops that stop at the first failed read and report it afterwards.
template <class T>
std::optional<T> kept(Result<T> result, std::optional<IoError>& failure) {
  if (!result) {
    failure = std::move(result).error();
    return std::nullopt;
  }
  return std::move(result).value();
}

}  // namespace quarnel
