/*
 * Plans partitions of a file named by path, with no handle, and copies the ranges into the
 * caller's array. Both exports go through one template that checks the arguments, opens the source
 * the mode names, runs the plan it was given and reports the outcome; they differ in that plan and
 * in whether a quote byte is passed. The caller's outputs are written only after planning has
 * succeeded.
 */
#include "ffi/path_calls.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/export_helpers.h"
#include "source/byte_source.h"
#include "source/planner.h"

namespace quarnel::ffi {

namespace {

// The checks, the plan and the -2 protocol of both path planning exports;
// `quote` is checked last, when there is one.
template <class Plan>
std::int32_t plan_ranges(const char* path, std::uint64_t requested_partitions,
                         const std::uint8_t* delimiter, std::uint64_t delimiter_len,
                         const std::uint8_t* quote, std::int32_t source_mode, std::uint64_t window_bytes,
                         ByteRange* out_ranges, std::uint64_t ranges_capacity, std::uint64_t* out_count,
                         Plan plan) {
  if (path == nullptr) {
    return fail("path is null", std::int32_t{-1});
  }
  if (const char* bad = check_delimiter(delimiter, delimiter_len)) {
    return fail(bad, std::int32_t{-1});
  }
  if (out_count == nullptr) {
    return fail("out_count is null", std::int32_t{-1});
  }
  // A null array is accepted with capacity 0, which is how a host asks for the count alone.
  if (out_ranges == nullptr && ranges_capacity != 0) {
    return fail("out_ranges is null with non-zero capacity", std::int32_t{-1});
  }
  // Checked before the file is opened, so a request of 0 fails here even for an empty file, unlike
  // in the handle exports.
  if (requested_partitions == 0) {
    return fail(kPartitionsZero, std::int32_t{-1});
  }
  if (!valid_source_mode(source_mode)) {
    return fail(kSourceModeInvalid, std::int32_t{-1});
  }
  // Safe to read the delimiter's bytes only because check_delimiter has already turned away a null
  // or empty one.
  if (quote != nullptr && holds_quote(delimiter, delimiter_len, *quote)) {
    return fail(kDelimiterHoldsQuote, std::int32_t{-1});
  }
  // The path's bytes are opened as they are: a POSIX name need not be
  // UTF-8, and rewriting it would name a different file.
  Result<std::vector<ByteRange>> planned =
      plan_with_source(std::string_view(path), source_mode, window_bytes, plan);
  // Covers a source that would not open as well as a plan that failed: both carry the same prefix,
  // and out_count stays untouched.
  if (!planned) {
    return fail_with("range planning failed: ", planned.error(), std::int32_t{-1});
  }
  const std::vector<ByteRange>& ranges = planned.value();
  *out_count = ranges.size();
  // No failure is recorded and no range is copied, not even those that would fit: 4 ranges for a
  // capacity of 2 set out_count to 4 and leave the array as it was.
  if (ranges.size() > ranges_capacity) {
    return -2;
  }
  // With no ranges the array may be null, and memcpy must not be given a null pointer even for 0
  // bytes.
  if (!ranges.empty()) {
    std::memcpy(out_ranges, ranges.data(), ranges.size() * sizeof(ByteRange));
  }
  return 0;
}

}  // namespace

std::int32_t plan_partition_ranges(const char* path, std::uint64_t requested_partitions,
                                   const std::uint8_t* delimiter, std::uint64_t delimiter_len,
                                   std::int32_t source_mode, std::uint64_t window_bytes,
                                   ByteRange* out_ranges, std::uint64_t ranges_capacity,
                                   std::uint64_t* out_count) {
  // The null quote skips the quote check, so here a delimiter may hold any byte.
  return plan_ranges(
      path, requested_partitions, delimiter, delimiter_len, nullptr, source_mode, window_bytes,
      out_ranges, ranges_capacity, out_count, [&](const ByteSource& source) {
        return plan_partition_boundaries(source, requested_partitions,
                                         ByteSpan(delimiter, delimiter_len), kPlanBlockSize);
      });
}

std::int32_t plan_partition_ranges_quoted(const char* path, std::uint64_t requested_partitions,
                                          const std::uint8_t* delimiter, std::uint64_t delimiter_len,
                                          std::uint8_t quote, std::int32_t source_mode,
                                          std::uint64_t window_bytes, std::uint32_t threads,
                                          ByteRange* out, std::uint64_t out_capacity,
                                          std::uint64_t* out_count) {
  // The address of the parameter stays valid throughout, as plan_ranges finishes planning before
  // it returns. threads is handed to the planner unchecked, while kQuoteCountMinPart limits how
  // finely the count is split.
  return plan_ranges(path, requested_partitions, delimiter, delimiter_len, &quote, source_mode,
                     window_bytes, out, out_capacity, out_count, [&](const ByteSource& source) {
                       return plan_quoted_partitions(source, requested_partitions,
                                                     ByteSpan(delimiter, delimiter_len), quote, threads,
                                                     kPlanBlockSize, kQuoteCountMinPart);
                     });
}

}  // namespace quarnel::ffi
