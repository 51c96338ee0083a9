#pragma once
// What the stand-alone benches share: the median of repeated runs, and
// binding a call of another build's library by name, so that two builds are
// timed side by side in one process.

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace quarnel::bench {

inline double median_seconds(int reps, const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Points `to` at `symbol` of the library `handle`; a library without it
// ends the bench, since its figures would not be comparable.
template <class F>
void bind_symbol(void* handle, const char* symbol, F& to) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym's way
  to = reinterpret_cast<F>(dlsym(handle, symbol));
  if (to == nullptr) {
    std::fprintf(stderr, "no %s\n", symbol);
    std::exit(1);
  }
}

}  // namespace quarnel::bench
