#pragma once
// The per-thread error text and error number behind mmap_engine_last_error
// and mmap_engine_last_os_error, and the call guard that every fallible
// export runs under.

#include <cstdint>
#include <string_view>
#include <utility>

namespace quarnel::ffi {

// Room for 255 text bytes and the terminating 0.
inline constexpr std::size_t kErrorCapacity = 256;

// Empties the calling thread's text and sets its error number to 0: two
// stores.
void clear_error() noexcept;

// Copies the first min(text.size(), 255) bytes into the calling thread's
// text and terminates it, and records `os_error`, the system's error number
// behind the failure (0 when the failure has none). Never allocates.
void set_error(std::string_view text, int os_error = 0) noexcept;

// The calling thread's text, or nullptr when it is empty.
const char* last_error() noexcept;

// The calling thread's error number: that of its last failure, 0 after a
// success or a failure that has none.
std::int32_t last_os_error() noexcept;

// Runs `body` with the thread's text emptied first. Anything thrown out of
// the body (a violated internal condition, an exhausted allocation) is
// stopped here and reported as `guard_text` with the export's failure
// sentinel, so no exception ever reaches the host. Whatever the body owned is
// released by its destructors as the exception passes.
template <class R, class F>
R guarded(const char* guard_text, R failed, F&& body) noexcept {
  try {
    clear_error();
    return std::forward<F>(body)();
  } catch (...) {
    set_error(guard_text);
    return failed;
  }
}

}  // namespace quarnel::ffi
