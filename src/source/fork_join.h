#pragma once
// The library's only threads: one fork and join, made safe for hosts that
// cancel their threads and for hosts that direct signals at the process.

#include <cstdint>

namespace quarnel {

// A borrowed reference to a callable taking a part's index, called as
// const; the callable must outlive the reference. Implicit, so that a
// caller writes run_parts(parts, work).
class PartWork {
 public:
  template <class F>
  PartWork(const F& work) noexcept  // a PartWork itself is copied, not wrapped
      : object_(&work),
        call_([](const void* object, std::uint64_t i) { (*static_cast<const F*>(object))(i); }) {}

  void operator()(std::uint64_t i) const { call_(object_, i); }

 private:
  const void* object_;
  void (*call_)(const void* object, std::uint64_t i);
};

// Runs work(i) for every i in [0, parts): part 0 on the calling thread, each
// other one on a thread of its own, or on the calling thread when no thread
// can be started. Every thread started is joined before this returns, and an
// exception thrown by a part is rethrown here afterwards, so none is lost and
// none ends the process.
//
// Cancellation: the calling thread's cancellation is disabled from the first
// start to the last join, so a cancellation point inside the work or the
// join cannot unwind the stack that the workers still use; a cancellation
// requested meanwhile is acted on once every worker is joined, before any
// part's exception is rethrown.
// Signals: the workers start with every signal blocked, so a signal directed
// at the process is delivered to one of the host's threads, never to a
// worker; the caller's mask is the same afterwards.
void run_parts(std::uint64_t parts, PartWork work);

// The processors the calling thread may run on (its affinity mask), at least
// 1: a container or a taskset limited to 2 processors gets 2, however many
// the machine has online.
std::uint64_t online_processors() noexcept;

}  // namespace quarnel
