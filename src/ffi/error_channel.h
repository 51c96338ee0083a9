#pragma once
// The per-thread error text, error number and error kind behind
// mmap_engine_last_error, mmap_engine_last_os_error and
// mmap_engine_last_error_kind, and the call guard that every fallible export
// runs under.

#include <cstdint>
#include <new>
#include <string_view>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif
#include <utility>

#include "common/io_error.h"
#include "quarnel_core.h"

namespace quarnel::ffi {

// What a host can act on, as mmap_engine_last_error_kind reports it.
enum class ErrorKind : std::int32_t {
  None = MMAP_ENGINE_ERROR_NONE,
  InvalidArgument = MMAP_ENGINE_ERROR_INVALID_ARGUMENT,
  Os = MMAP_ENGINE_ERROR_OS,
  InvalidData = MMAP_ENGINE_ERROR_INVALID_DATA,
  Changed = MMAP_ENGINE_ERROR_CHANGED,
  NoExactCsvCut = MMAP_ENGINE_ERROR_NO_EXACT_CSV_CUT,
  OutOfMemory = MMAP_ENGINE_ERROR_OUT_OF_MEMORY,
  Internal = MMAP_ENGINE_ERROR_INTERNAL,
  Limit = MMAP_ENGINE_ERROR_LIMIT,
};

// The kind a host sees for `error`, the one place an IoError's kind becomes
// the host's: Os whenever a system call's number is behind it, so that a
// number never comes with another kind; otherwise the kind it was made with,
// Other (a read that failed with a text of its own, such as a host's read
// callback's status) being Os as well.
ErrorKind kind_of(const IoError& error) noexcept;

// Room for 255 text bytes and the terminating 0.
inline constexpr std::size_t kErrorCapacity = 256;

// Empties the calling thread's text and sets its error number to 0 and its
// kind to None: three stores.
void clear_error() noexcept;

// Copies the first min(text.size(), 255) bytes into the calling thread's
// text and terminates it, and records `kind` and `os_error`, the system's
// error number behind the failure (0 when the failure has none). Never
// allocates.
void set_error(std::string_view text, ErrorKind kind, int os_error = 0) noexcept;

// The calling thread's text, or nullptr when it is empty.
const char* last_error() noexcept;

// The calling thread's error number: that of its last failure, 0 after a
// success or a failure that has none.
std::int32_t last_os_error() noexcept;

// The calling thread's error kind: that of its last failure, None after a
// success.
ErrorKind last_error_kind() noexcept;

// Runs `body` with the thread's text emptied first. Anything thrown out of
// the body (a violated internal condition, an exhausted allocation) is
// stopped here and reported as `guard_text` with the export's failure
// sentinel, so no exception ever reaches the host: of kind OutOfMemory for
// an exhausted allocation, which a host may meet with less, and Internal for
// anything else. Whatever the body owned is released by its destructors as
// the exception passes.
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
  } catch (const std::bad_alloc&) {
    set_error(guard_text, ErrorKind::OutOfMemory);
    return failed;
  } catch (...) {
    set_error(guard_text, ErrorKind::Internal);
    return failed;
  }
}

}  // namespace quarnel::ffi
