#include "ffi/error_channel.h"

#include <cstring>

namespace quarnel::ffi {
namespace {

// Zero-filled on each thread's first use; a plain array needs no
// constructor, so touching it can never fail. Mutable and per thread by
// design: it is the text that mmap_engine_last_error hands out.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
thread_local char t_last_error[kErrorCapacity];
// Always set and cleared together with the text.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
thread_local std::int32_t t_last_os_error;
// Zero-filled too, which reads as None.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
thread_local ErrorKind t_last_error_kind;
static_assert(static_cast<std::int32_t>(ErrorKind::None) == 0);

}  // namespace

void clear_error() noexcept {
  t_last_error[0] = '\0';
  t_last_os_error = 0;
  t_last_error_kind = ErrorKind::None;
}

void set_error(std::string_view text, ErrorKind kind, int os_error) noexcept {
  const std::size_t n = text.size() < kErrorCapacity - 1 ? text.size() : kErrorCapacity - 1;
  if (n != 0) {
    std::memcpy(t_last_error, text.data(), n);
  }
  t_last_error[n] = '\0';
  t_last_os_error = os_error;
  t_last_error_kind = kind;
}

const char* last_error() noexcept { return t_last_error[0] == '\0' ? nullptr : t_last_error; }

std::int32_t last_os_error() noexcept { return t_last_os_error; }

ErrorKind last_error_kind() noexcept { return t_last_error_kind; }

ErrorKind kind_of(const IoError& error) noexcept {
  if (error.os_code() != 0) {
    return ErrorKind::Os;
  }
  switch (error.kind()) {
    case IoErrorKind::InvalidInput: return ErrorKind::InvalidArgument;
    case IoErrorKind::InvalidData: return ErrorKind::InvalidData;
    case IoErrorKind::Changed: return ErrorKind::Changed;
    case IoErrorKind::NoExactCsvCut: return ErrorKind::NoExactCsvCut;
    case IoErrorKind::Limit: return ErrorKind::Limit;
    case IoErrorKind::Internal: return ErrorKind::Internal;
    // A failed read with a text of its own: an open or a mapping with its
    // number, or a host's read callback with its status in the text.
    case IoErrorKind::Os:
    case IoErrorKind::Other: return ErrorKind::Os;
  }
  return ErrorKind::Internal;
}

}  // namespace quarnel::ffi
