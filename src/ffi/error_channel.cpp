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

}  // namespace

void clear_error() noexcept {
  t_last_error[0] = '\0';
  t_last_os_error = 0;
}

void set_error(std::string_view text, int os_error) noexcept {
  const std::size_t n = text.size() < kErrorCapacity - 1 ? text.size() : kErrorCapacity - 1;
  if (n != 0) {
    std::memcpy(t_last_error, text.data(), n);
  }
  t_last_error[n] = '\0';
  t_last_os_error = os_error;
}

const char* last_error() noexcept { return t_last_error[0] == '\0' ? nullptr : t_last_error; }

std::int32_t last_os_error() noexcept { return t_last_os_error; }

}  // namespace quarnel::ffi
