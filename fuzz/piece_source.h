#pragma once
// The byte source the quote-aware and CSV fuzz targets plan over.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/reference.h"
#include "source/byte_source.h"

namespace quarnel::fuzz {

// Contents served in pieces whose size depends on the offset only, so that
// threads reading at once see the same pieces in any order; read number
// `failing_call`, if any, fails.
class PieceSource final : public ByteSource {
 public:
  PieceSource(const Bytes& contents, std::uint64_t cap, std::optional<std::uint64_t> failing_call)
      : contents_(contents), cap_(cap), failing_call_(failing_call) {}

  std::uint64_t len() const override { return contents_.size(); }

  QUARNEL_FUZZ_UNTRACED Result<std::uint64_t> read_at(std::uint64_t offset,
                                                      std::span<std::uint8_t> buf) const override {
    const std::uint64_t call = calls_.fetch_add(1);
    check(offset <= contents_.size() && buf.size() <= contents_.size() - offset,
          "read_at asked for bytes past the length");
    if (failing_call_ && call == *failing_call_) {
      failed_ = true;
      return IoError::from_errno(EIO);
    }
    const std::uint64_t n =
        std::min<std::uint64_t>({buf.size(), 1 + (offset * 7 + cap_) % cap_, contents_.size() - offset});
    std::memcpy(buf.data(), contents_.data() + offset, n);
    return n;
  }

  std::optional<std::span<const std::uint8_t>> as_slice() const override { return std::nullopt; }

  bool failed() const { return failed_.load(); }

 private:
  const Bytes& contents_;
  std::uint64_t cap_;
  std::optional<std::uint64_t> failing_call_;
  mutable std::atomic<std::uint64_t> calls_{0};
  mutable std::atomic<bool> failed_{false};
};

// A plan over `source`: ended with the read's error when a read failed, else
// equal to `expected` (`differs` names the plan when it is not).
template <class Want>
void check_plan(const PieceSource& source, const Result<std::vector<ByteRange>>& planned,
                const std::vector<Want>& expected, const char* differs) {
  if (source.failed()) {
    check(!planned.ok(), "a failed read did not end the plan");
    check(planned.error().os_code() == EIO, "the plan's error is not the read's");
    return;
  }
  check(planned.ok(), "the plan failed without a failed read");
  check(same(planned.value(), expected), differs);
}

}  // namespace quarnel::fuzz
