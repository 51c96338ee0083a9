#pragma once
// Allocation failure on demand. The executable that links
// support/fail_allocation.cpp replaces the global operator new; the shared
// library's calls bind to that replacement too, so a test can make the n-th
// allocation inside an export throw std::bad_alloc.

#include <cstddef>

namespace quarnel::testing {

// Arms the failure of allocation number `n` (from 0) on the calling thread
// for the life of the object; other threads allocate normally.
class FailAllocation {
 public:
  explicit FailAllocation(long n);
  ~FailAllocation();
  FailAllocation(const FailAllocation&) = delete;
  FailAllocation& operator=(const FailAllocation&) = delete;

  // Whether the armed allocation was reached.
  bool fired() const;
};

// Records the largest allocation made on the calling thread for the life of
// the object.
class RecordLargestAllocation {
 public:
  RecordLargestAllocation();
  ~RecordLargestAllocation();
  RecordLargestAllocation(const RecordLargestAllocation&) = delete;
  RecordLargestAllocation& operator=(const RecordLargestAllocation&) = delete;

  std::size_t largest() const;
};

}  // namespace quarnel::testing
