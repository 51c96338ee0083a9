#pragma once
// Fork/join for the threaded plans: run parts of one job on threads started
// and joined within the call.

#include <unistd.h>

#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace quarnel {

inline std::uint64_t online_processors() noexcept {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

// Runs work(i) for every i in [0, parts): part 0 on the calling thread, each
// other one on a thread of its own, or on the calling thread when no thread
// can be started. Every thread started is joined before this returns; an
// exception thrown by a part is rethrown here afterwards, so none is lost and
// none ends the process.
template <class Work>
void run_parts(std::uint64_t parts, Work& work) {
  std::vector<std::exception_ptr> errors(parts);
  auto run = [&](std::uint64_t i) noexcept {
    try {
      work(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  std::uint64_t next = 1;
  for (; next < parts; ++next) {
    try {
      threads.emplace_back(run, next);
    } catch (...) {
      break;  // out of threads: the calling thread takes the rest
    }
  }
  run(0);
  for (std::uint64_t i = next; i < parts; ++i) {
    run(i);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const std::exception_ptr& error : errors) {
    if (error) {
      std::rethrow_exception(error);
    }
  }
}

}  // namespace quarnel
