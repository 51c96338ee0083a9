// The streaming planner over a ByteSource whose reads the input shapes (short
// reads of fuzz-chosen sizes, an optional failing read, contents shown or
// hidden), against the in-memory partition scan of the same bytes.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/reference.h"
#include "scanner/scanner.h"
#include "source/byte_source.h"
#include "source/planner.h"

namespace {

using quarnel::ByteSpan;
using quarnel::IoError;
using quarnel::Result;
using quarnel::fuzz::Bytes;
using quarnel::fuzz::check;
using quarnel::fuzz::same;

constexpr std::size_t kMaxContents = std::size_t{256} * 1024;

// Contents held in memory, served in pieces: call k places at most
// caps[k % caps.size()] bytes; call number `failing_call`, if any, fails.
// Every request is checked against what the planner promises: it never asks
// for bytes past the length, nor for more than its scratch buffer holds.
class FuzzSource final : public quarnel::ByteSource {
 public:
  FuzzSource(const Bytes& contents, std::vector<std::uint64_t> caps, bool show_contents,
             std::optional<std::uint64_t> failing_call, std::uint64_t largest_request)
      : contents_(contents),
        caps_(std::move(caps)),
        show_contents_(show_contents),
        failing_call_(failing_call),
        largest_request_(largest_request) {}

  std::uint64_t len() const override { return contents_.size(); }

  QUARNEL_FUZZ_UNTRACED Result<std::uint64_t> read_at(std::uint64_t offset,
                                                      std::span<std::uint8_t> buf) const override {
    const std::uint64_t call = calls_++;
    check(!buf.empty(), "read_at asked for no bytes");
    check(buf.size() <= largest_request_, "read_at asked for more than the scratch buffer");
    check(offset <= contents_.size() && buf.size() <= contents_.size() - offset,
          "read_at asked for bytes past the length");
    if (failing_call_ && call == *failing_call_) {
      failed_ = true;
      return IoError::from_errno(EIO);
    }
    const std::uint64_t cap = caps_[call % caps_.size()];
    const std::uint64_t n = std::min<std::uint64_t>({buf.size(), cap, contents_.size() - offset});
    std::memcpy(buf.data(), contents_.data() + offset, n);
    return n;
  }

  std::optional<std::span<const std::uint8_t>> as_slice() const override {
    if (!show_contents_) {
      return std::nullopt;
    }
    return std::span<const std::uint8_t>(contents_);
  }

  bool failed() const { return failed_; }

 private:
  const Bytes& contents_;
  std::vector<std::uint64_t> caps_;
  bool show_contents_;
  std::optional<std::uint64_t> failing_call_;
  std::uint64_t largest_request_;
  mutable std::uint64_t calls_ = 0;
  mutable bool failed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  FuzzedDataProvider in(input, size);
  const Bytes delimiter = quarnel::fuzz::consume_delimiter(in, in.ConsumeBool() ? 4 : 80);
  // Blocks from one byte (the delimiter's length then takes its place) to
  // 64 KiB: small enough that windows double, reach the block and slide.
  const std::uint64_t block_size = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 64)
                                                    : in.ConsumeIntegralInRange<std::uint64_t>(1, 65536);
  const std::uint64_t requested = quarnel::fuzz::consume_amount(in, kMaxContents);
  std::vector<std::uint64_t> caps;
  const int cap_count = in.ConsumeIntegralInRange<int>(1, 4);
  caps.reserve(static_cast<std::size_t>(cap_count));
  for (int k = 0; k < cap_count; ++k) {
    caps.push_back(in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(1, 16)
                                    : in.ConsumeIntegralInRange<std::uint64_t>(1, 1 << 20));
  }
  const bool show_contents = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  std::optional<std::uint64_t> failing_call;
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
    failing_call = in.ConsumeIntegralInRange<std::uint64_t>(0, 64);
  }
  const Bytes contents = quarnel::fuzz::consume_contents(in, delimiter, kMaxContents);

  const ByteSpan span(contents);
  const std::vector<ByteRange> expected =
      quarnel::find_partition_boundaries_pattern(span, requested, ByteSpan(delimiter));
  // Delimiters longer than half the block are sought in windows of twice
  // their length; the others in windows of at most the block.
  const std::uint64_t twice = 2 * std::uint64_t{delimiter.size()};
  const std::uint64_t largest_window = twice > block_size ? twice : block_size;
  const FuzzSource source(contents, caps, show_contents, failing_call, largest_window);
  const Result<std::vector<ByteRange>> planned =
      quarnel::plan_partition_boundaries(source, requested, ByteSpan(delimiter), block_size);

  if (source.failed()) {
    check(!planned.ok(), "a failed read did not end the plan");
    check(planned.error().os_code() == EIO, "the plan's error is not the read's");
    return 0;
  }
  check(planned.ok(), "the plan failed without a failed read");
  check(same(planned.value(), expected), "plan_partition_boundaries differs from the in-memory scan");
  if (delimiter.size() <= 16 && contents.size() <= 16384) {
    // The in-memory scan itself, against the plain loop, where that is cheap.
    check(same(expected,
               quarnel::fuzz::partitions(contents.data(), contents.size(), requested, delimiter)),
          "find_partition_boundaries_pattern");
  }
  return 0;
}
