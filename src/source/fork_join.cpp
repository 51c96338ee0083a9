#include "source/fork_join.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace quarnel {
namespace {

// Disables the calling thread's cancellation for the object's life and then
// restores the state it found. Neither call is a cancellation point.
class CancellationDisabled {
 public:
  CancellationDisabled() noexcept { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~CancellationDisabled() {
    int ignored = 0;
    ::pthread_setcancelstate(previous_, &ignored);
  }
  CancellationDisabled(const CancellationDisabled&) = delete;
  CancellationDisabled& operator=(const CancellationDisabled&) = delete;

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

// Blocks the signals below on the calling thread for the object's life, so
// that the threads started meanwhile inherit them blocked, then restores the
// mask it found. The signals a fault raises (a mapped page that the file no
// longer has, a bad address) stay open: they go to the faulting thread
// whatever its mask, and blocked they would kill the process without running
// the host's handler or a sanitizer's report.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept {
    sigset_t blocked;
    ::sigfillset(&blocked);
    for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) {
      ::sigdelset(&blocked, fault);
    }
    restore_ = ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_) == 0;
  }
  ~SignalsBlocked() {
    if (restore_) {
      ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
  }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_{};
  bool restore_ = false;
};

// The started threads, each joined when the owner goes, whatever ends its
// scope.
class Workers {
 public:
  explicit Workers(std::size_t capacity) { threads_.reserve(capacity); }
  ~Workers() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False when the system would start no more threads.
  template <class Body>
  bool start(Body&& body) {
    try {
      threads_.emplace_back(std::forward<Body>(body));
      return true;
    } catch (const std::exception&) {  // system_error or bad_alloc; nothing started
      return false;
    }
  }

 private:
  std::vector<std::thread> threads_;
};

// Runs one part, keeping what it throws for the caller. The unwinding of an
// ending thread is no part's failure and must go on to the thread's start.
void run_one(PartWork work, std::uint64_t i, std::exception_ptr& error) {
  try {
    work(i);
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    error = std::current_exception();
  }
}

struct CpuSetFree {
  void operator()(cpu_set_t* set) const noexcept { CPU_FREE(set); }
};

}  // namespace

void run_parts(std::uint64_t parts, PartWork work) {
  if (parts == 0) {
    return;
  }
  std::vector<std::exception_ptr> errors(parts);
  {
    const CancellationDisabled no_cancel;
    // A worker's part counts toward the caller's result: cancelled halfway,
    // it would leave that part silently unset.
    const auto worker = [work, &errors](std::uint64_t i) {
      ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
      run_one(work, i, errors[i]);
    };
    Workers workers(parts - 1);
    std::uint64_t next = 1;
    {
      const SignalsBlocked blocked;
      while (next < parts && workers.start([worker, i = next] { worker(i); })) {
        ++next;
      }
    }
    run_one(work, 0, errors[0]);
    for (std::uint64_t i = next; i < parts; ++i) {  // the parts no thread took
      run_one(work, i, errors[i]);
    }
  }  // every worker joined, then cancellation as it was
  ::pthread_testcancel();
  for (const std::exception_ptr& error : errors) {
    if (error) {
      std::rethrow_exception(error);
    }
  }
}

std::uint64_t online_processors() noexcept {
  // The affinity call fails with EINVAL while the set is smaller than the
  // kernel's processor mask; machines beyond CPU_SETSIZE need a larger one.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
    if (!set) {
      break;
    }
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    if (::sched_getaffinity(0, bytes, set.get()) == 0) {
      const int n = CPU_COUNT_S(bytes, set.get());
      return n > 0 ? static_cast<std::uint64_t>(n) : 1;
    }
    if (errno != EINVAL) {
      break;
    }
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

}  // namespace quarnel
