#pragma once
// The per-thread error text and error number behind mmap_engine_last_error
// and mmap_engine_last_os_error, and the call guard that every fallible
// export runs under.

#include <cstdint>
#include <string_view>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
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
//
// One thing passes: the forced unwinding of a thread that is being
// cancelled (pthread_cancel, acted on at a cancellation point such as open
// or pread) or is exiting. It must reach the thread's start, releasing what
// the body owned on its way; stopping it aborts the process. That is why the
// guard is not noexcept: a noexcept function would end the process as the
// unwinding left it.
template <class R, class F>
R guarded(const char* guard_text, R failed, F&& body) {
  try {
    clear_error();
    return std::forward<F>(body)();
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    set_error(guard_text);
    return failed;
  }
}

}  // namespace quarnel::ffi
