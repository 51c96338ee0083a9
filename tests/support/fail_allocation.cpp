#include "support/fail_allocation.h"

#include <cstdlib>
#include <new>

namespace {

// Allocations left before the injected failure; -1 when disarmed. Per thread,
// so that only the arming thread's calls can fail.
thread_local long t_allocations_before_failure = -1;
thread_local bool t_failure_injected = false;
thread_local bool t_recording = false;
thread_local std::size_t t_largest = 0;

bool take_injected_failure() noexcept {
  if (t_allocations_before_failure < 0) {
    return false;
  }
  if (t_allocations_before_failure-- > 0) {
    return false;
  }
  t_failure_injected = true;
  return true;
}

// The replaced operator new takes its memory from malloc, and the replaced
// operator delete gives it back with free: nothing else can sit below new.
void* allocate(std::size_t size) {
  if (t_recording && size > t_largest) {
    t_largest = size;
  }
  if (take_injected_failure()) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {  // NOLINT(cppcoreguidelines-no-malloc)
    return p;
  }
  throw std::bad_alloc();
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

namespace quarnel::testing {

FailAllocation::FailAllocation(long n) {
  t_failure_injected = false;
  t_allocations_before_failure = n;
}

FailAllocation::~FailAllocation() { t_allocations_before_failure = -1; }

bool FailAllocation::fired() const { return t_failure_injected; }

RecordLargestAllocation::RecordLargestAllocation() {
  t_largest = 0;
  t_recording = true;
}

RecordLargestAllocation::~RecordLargestAllocation() { t_recording = false; }

std::size_t RecordLargestAllocation::largest() const { return t_largest; }

}  // namespace quarnel::testing

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
// NOLINTBEGIN(cppcoreguidelines-no-malloc): memory from allocate(), above
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
// NOLINTEND(cppcoreguidelines-no-malloc)
