#pragma once
// The per-thread error text behind mmap_engine_last_error, and the call guard
// that every fallible export runs under.

#include <cstdint>
#include <string_view>
#include <utility>

namespace quarnel::ffi {

// Room for 255 text bytes and the terminating 0.
inline constexpr std::size_t kErrorCapacity = 256;

// Empties the calling thread's text: one byte store.
void clear_error() noexcept;

// Copies the first min(text.size(), 255) bytes into the calling thread's
// text and terminates it. Never allocates.
void set_error(std::string_view text) noexcept;

// The calling thread's text, or nullptr when it is empty.
const char* last_error() noexcept;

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
