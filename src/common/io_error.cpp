#include "common/io_error.h"

#include <cstring>

namespace quarnel {
namespace {

// strerror_r comes in two shapes (GNU returns a pointer, XSI an int); overload
// on the result so either compiles.
[[maybe_unused]] const char* pick_text(const char* result, const char*) { return result; }
[[maybe_unused]] const char* pick_text(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}

}  // namespace

std::string IoError::to_string() const {
  if (kind_ != IoErrorKind::Os) {
    return message_;
  }
  char buffer[256] = {};
  std::string text = pick_text(strerror_r(os_code_, buffer, sizeof buffer), buffer);
  text += " (os error ";
  text += std::to_string(os_code_);
  text += ')';
  return text;
}

}  // namespace quarnel
