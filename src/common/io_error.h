#pragma once
// IoError and Result: how file operations inside the library fail. A host
// sees an IoError as its text, its errno and the kind of failure it is
// (ffi translates the kind).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quarnel {

enum class IoErrorKind {
  Os,             // carries an errno value
  InvalidInput,   // a value the caller gave that the call cannot take
  InvalidData,    // bytes that are not what they should be: a corrupt stream or index
  Changed,        // the file is no longer the one opened, planned or indexed
  NoExactCsvCut,  // a CSV plan that would cut where pandas does not
  Limit,          // a documented limit of the library, not of the caller's values
  Internal,       // a violated internal condition met as a value rather than thrown
  Other,          // a read that failed with a text of its own (and maybe an errno)
};

// Every kind but Os carries a message. A message kind may also carry the
// errno of the system call that failed behind its fixed text (say, "failed
// to open or map file" after ENOENT): the text stays the message, and hosts
// get the number through mmap_engine_last_os_error.
class IoError {
 public:
  static IoError from_errno(int code) { return IoError(IoErrorKind::Os, code, {}); }
  static IoError invalid_input(std::string message, int os_code = 0) {
    return IoError(IoErrorKind::InvalidInput, os_code, std::move(message));
  }
  static IoError invalid_data(std::string message, int os_code = 0) {
    return IoError(IoErrorKind::InvalidData, os_code, std::move(message));
  }
  static IoError changed(std::string message) {
    return IoError(IoErrorKind::Changed, 0, std::move(message));
  }
  static IoError no_exact_csv_cut(std::string message) {
    return IoError(IoErrorKind::NoExactCsvCut, 0, std::move(message));
  }
  static IoError limit(std::string message) {
    return IoError(IoErrorKind::Limit, 0, std::move(message));
  }
  static IoError internal(std::string message) {
    return IoError(IoErrorKind::Internal, 0, std::move(message));
  }
  static IoError other(std::string message, int os_code = 0) {
    return IoError(IoErrorKind::Other, os_code, std::move(message));
  }

  // The same failure, its text led by `prefix` ("index build failed: ",
  // say): kind and number kept, so that a step that adds context never
  // hides what went wrong. An Os error becomes Other with its number, its
  // text the system's description as to_string gives it.
  IoError prefixed(std::string_view prefix) const {
    std::string text(prefix);
    text += to_string();
    return IoError(kind_ == IoErrorKind::Os ? IoErrorKind::Other : kind_, os_code_, std::move(text));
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
