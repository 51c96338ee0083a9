#pragma once
// Starting threads together for concurrency tests.

#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarnel::testing {

// Starts `count` threads that wait for one another, runs body(t) on each, and
// joins them. Each returns its complaints, empty when all went well.
inline std::vector<std::string> run_together(std::size_t count,
                                             const std::function<std::string(std::size_t)>& body) {
  std::vector<std::string> complaints(count);
  std::promise<void> go;
  const std::shared_future<void> started = go.get_future().share();
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (std::size_t t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      started.wait();
      complaints[t] = body(t);
    });
  }
  go.set_value();
  for (std::thread& thread : threads) {
    thread.join();
  }
  return complaints;
}

inline void expect_no_complaints(const std::vector<std::string>& complaints) {
  for (std::size_t t = 0; t < complaints.size(); ++t) {
    EXPECT_EQ(complaints[t], "") << "thread " << t;
  }
}

}  // namespace quarnel::testing
