#pragma once

#include <pthread.h>

#include <utility>

#include "mmap/sys.h"

namespace quarnel {

// Owns one file descriptor and closes it exactly once. Move-only; not
// thread-safe (a descriptor has one owner).
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }

  // Closing can fail only in ways nobody can act on: the result is ignored.
  // close is a cancellation point: a pending pthread_cancel acted on there
  // would leave the descriptor open and unwind out of this noexcept function
  // (a destructor, mostly), which ends the process. Cancellation waits for
  // the next point instead; while a cancelled thread unwinds it is off anyway.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) {
      int previous = PTHREAD_CANCEL_ENABLE;
      (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
      (void)sys::calls().close(old);
      (void)pthread_setcancelstate(previous, nullptr);
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace quarnel
