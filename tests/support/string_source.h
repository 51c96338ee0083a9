#pragma once
// What the suites below the C boundary share to read a string as a
// ByteSource and compare plans: a source that reads in short pieces and can
// fail on cue, a view of a string's bytes, and ranges as plain pairs.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "source/byte_source.h"

namespace quarnel::testing {

inline ByteSpan bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(const std::vector<ByteRange>& ranges) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(ranges.size());
  for (const ByteRange& r : ranges) {
    out.emplace_back(r.start, r.end);
  }
  return out;
}

// Serves a string through read_at only, placing at most max_per_read bytes
// per call, and failing the fail_at-th call (1-based; 0 never). Safe to read
// from several threads at once.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string contents, std::uint64_t max_per_read = ~std::uint64_t{0},
                        std::uint64_t fail_at = 0)
      : contents_(std::move(contents)), max_per_read_(max_per_read), fail_at_(fail_at) {}

  std::uint64_t len() const override { return contents_.size(); }
  Result<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    if (reads_.fetch_add(1) + 1 == fail_at_) {
      return IoError::from_errno(EIO);
    }
    if (offset >= contents_.size()) {
      return std::uint64_t{0};
    }
    const std::uint64_t n = std::min({static_cast<std::uint64_t>(buf.size()), max_per_read_,
                                      static_cast<std::uint64_t>(contents_.size() - offset)});
    std::memcpy(buf.data(), contents_.data() + offset, n);
    return n;
  }
  std::optional<std::span<const std::uint8_t>> as_slice() const override { return std::nullopt; }
  std::uint64_t reads() const { return reads_.load(); }

 private:
  std::string contents_;
  std::uint64_t max_per_read_;
  std::uint64_t fail_at_;
  mutable std::atomic<std::uint64_t> reads_{0};
};

}  // namespace quarnel::testing
