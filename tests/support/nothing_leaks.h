#pragma once
// A check that a call left nothing behind: descriptors and mappings of one
// file are the same when the check ends as when it began.

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/test_files.h"

namespace quarnel::testing {

class NothingLeaks {
 public:
  explicit NothingLeaks(std::string path) : path_(std::move(path)), fds_(count_open_fds()) {}
  ~NothingLeaks() {
    EXPECT_EQ(count_open_fds(), fds_) << "a descriptor was left open";
    EXPECT_EQ(count_mappings_of(path_), 0) << "a mapping was left in place";
  }
  NothingLeaks(const NothingLeaks&) = delete;
  NothingLeaks& operator=(const NothingLeaks&) = delete;

 private:
  std::string path_;
  int fds_;
};

}  // namespace quarnel::testing
