#pragma once
// Running a call on a thread that pthread_cancel ends.

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace quarnel::testing {

struct CancelOutcome {
  bool returned = false;   // the call came back
  bool cancelled = false;  // the thread ended by cancellation
  std::string error;       // how starting or joining the thread failed, if it did
};

// Runs `call` on a new thread, which cancels itself first: with
// `pending_on_entry` the cancellation is pending when the call starts and is
// acted on at its first cancellation point; otherwise `call` is expected to
// request it itself (pthread_cancel(pthread_self())) at the moment it wants.
// After the call returns, the thread reaches a cancellation point of its own.
inline CancelOutcome run_cancelled(const std::function<void()>& call, bool pending_on_entry) {
  struct Shared {
    const std::function<void()>* call;
    bool pending_on_entry;
    bool returned;
  } shared{&call, pending_on_entry, false};
  const auto start = [](void* arg) -> void* {
    auto* s = static_cast<Shared*>(arg);
    if (s->pending_on_entry) {
      // Deferred cancellation while disabled only marks it pending; enabling
      // it again is no cancellation point.
      int previous = 0;
      pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
      pthread_cancel(pthread_self());
      pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous);
    }
    (*s->call)();
    s->returned = true;
    pthread_testcancel();
    return nullptr;
  };
  CancelOutcome out;
  pthread_t thread{};
  if (const int rc = pthread_create(&thread, nullptr, start, &shared); rc != 0) {
    out.error = std::string("pthread_create: ") + std::strerror(rc);
    return out;
  }
  void* result = nullptr;
  if (const int rc = pthread_join(thread, &result); rc != 0) {
    out.error = std::string("pthread_join: ") + std::strerror(rc);
    return out;
  }
  out.returned = shared.returned;
  out.cancelled = result == PTHREAD_CANCELED;
  return out;
}

// Runs `call` on a new thread and cancels that thread from the calling one
// once `delay` has passed since the call began, wherever the call is by
// then. A call that came back first waits at a cancellation point, so the
// thread always ends by the cancellation unless it was lost.
inline CancelOutcome run_cancelled_after(const std::function<void()>& call,
                                         std::chrono::nanoseconds delay) {
  struct Shared {
    const std::function<void()>* call;
    std::atomic<bool> started;
    bool returned;
  } shared{&call, false, false};
  const auto start = [](void* arg) -> void* {
    auto* s = static_cast<Shared*>(arg);
    s->started.store(true, std::memory_order_release);
    (*s->call)();
    s->returned = true;
    for (;;) {
      ::pause();
    }
  };
  CancelOutcome out;
  pthread_t thread{};
  if (const int rc = pthread_create(&thread, nullptr, start, &shared); rc != 0) {
    out.error = std::string("pthread_create: ") + std::strerror(rc);
    return out;
  }
  while (!shared.started.load(std::memory_order_acquire)) {
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(delay);
  if (const int rc = pthread_cancel(thread); rc != 0) {
    out.error = std::string("pthread_cancel: ") + std::strerror(rc);
  }
  void* result = nullptr;
  if (const int rc = pthread_join(thread, &result); rc != 0) {
    out.error = std::string("pthread_join: ") + std::strerror(rc);
    return out;
  }
  out.returned = shared.returned;
  out.cancelled = result == PTHREAD_CANCELED;
  return out;
}

}  // namespace quarnel::testing
