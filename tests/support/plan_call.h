#pragma once
// What the suites that call mmap_engine_plan_partition_ranges share: the
// sentinels that show whether a failed call wrote anything, the record of one
// call, a plan object's ranges, and the texts the library builds from an errno.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "quarnel_core.h"

namespace quarnel::testing {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Pre-filled into out_count and out_ranges: a call that writes either shows.
inline constexpr std::uint64_t kUntouchedCount = 0x5A5A5A5A5A5A5A5AULL;
inline constexpr ByteRange kUntouchedRange{0xA5A5A5A5A5A5A5A5ULL, 0x3C3C3C3C3C3C3C3CULL};

// The calling thread's error text, "<null>" when there is none.
inline std::string last_error_text() {
  const char* text = mmap_engine_last_error();
  return text == nullptr ? std::string("<null>") : std::string(text);
}

// The text form of an errno: the system's description, then " (os error N)".
inline std::string os_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// A plan object's ranges, the plan freed; `ok` false for a NULL plan, whose
// text `error` and kind `kind` keeps.
struct Planned {
  bool ok = false;
  Ranges ranges;
  std::string error;
  std::int32_t kind = MMAP_ENGINE_ERROR_NONE;
};

inline Planned take(MmapEnginePlan* plan) {
  Planned out;
  out.ok = plan != nullptr;
  out.error = last_error_text();
  out.kind = mmap_engine_last_error_kind();
  const std::uint64_t count = mmap_engine_plan_count(plan);
  const ByteRange* ranges = mmap_engine_plan_ranges(plan);
  for (std::uint64_t i = 0; i < count; ++i) {
    out.ranges.emplace_back(ranges[i].start, ranges[i].end);
  }
  mmap_engine_plan_free(plan);
  return out;
}

// One planning call: its status, the count and buffer as the call left them
// (both pre-filled with the sentinels), and the text afterwards.
struct PlanCall {
  std::int32_t status = 0;
  std::uint64_t count = kUntouchedCount;
  std::vector<ByteRange> buffer;
  std::string error;

  Ranges ranges() const {
    Ranges out;
    for (std::uint64_t i = 0; i < count && i < buffer.size(); ++i) {
      out.emplace_back(buffer[i].start, buffer[i].end);
    }
    return out;
  }
  // True when no record from index `from` on was written.
  bool untouched_from(std::uint64_t from) const {
    for (std::uint64_t i = from; i < buffer.size(); ++i) {
      if (buffer[i].start != kUntouchedRange.start || buffer[i].end != kUntouchedRange.end) {
        return false;
      }
    }
    return true;
  }
  // True when the call wrote neither the count nor any record.
  bool untouched() const { return count == kUntouchedCount && untouched_from(0); }
};

}  // namespace quarnel::testing
