// Quote-aware partitions against the plain byte-by-byte rule: in memory and
// over a byte source whose reads the input shapes (short reads, an optional
// failing read), with 0 to 3 counting threads and parts as small as one byte,
// so that parts, grid points and windows fall on quotes and delimiters. The
// vector quote count is held to the plain loop on the same bytes.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/reference.h"
#include "scanner/scanner.h"
#include "source/byte_source.h"
#include "source/planner.h"
#include "tests/support/quoted_reference.h"

namespace {

using quarnel::ByteSpan;
using quarnel::IoError;
using quarnel::Result;
using quarnel::fuzz::Bytes;
using quarnel::fuzz::check;

constexpr std::size_t kMaxContents = std::size_t{16} * 1024;

// Contents served in pieces whose size depends on the offset only, so that
// counting threads reading at once see the same pieces in any order; read
// number `failing_call`, if any, fails.
class QuotedFuzzSource final : public quarnel::ByteSource {
 public:
  QuotedFuzzSource(const Bytes& contents, std::uint64_t cap, std::optional<std::uint64_t> failing_call)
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

QUARNEL_FUZZ_UNTRACED bool same_ranges(const std::vector<ByteRange>& got,
                                       const quarnel::testing::QuotedRanges& want) {
  if (got.size() != want.size()) {
    return false;
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].start != want[i].first || got[i].end != want[i].second) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  FuzzedDataProvider in(input, size);
  const std::uint8_t quote = in.ConsumeBool() ? '"' : in.ConsumeIntegral<std::uint8_t>();
  Bytes delimiter = quarnel::fuzz::consume_delimiter(in, in.ConsumeBool() ? 3 : 24);
  for (std::uint8_t& b : delimiter) {
    if (b == quote) {
      b = static_cast<std::uint8_t>(quote ^ 0x20);  // a delimiter never holds the quote
    }
  }
  const std::uint64_t block_size = in.ConsumeIntegralInRange<std::uint64_t>(1, 4096);
  const std::uint64_t requested = quarnel::fuzz::consume_amount(in, kMaxContents);
  const std::uint64_t threads = in.ConsumeIntegralInRange<std::uint64_t>(0, 3);
  const std::uint64_t min_part = in.ConsumeIntegralInRange<std::uint64_t>(1, 4096);
  const std::uint64_t cap = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(1, 16)
                                             : in.ConsumeIntegralInRange<std::uint64_t>(1, 1 << 16);
  std::optional<std::uint64_t> failing_call;
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
    failing_call = in.ConsumeIntegralInRange<std::uint64_t>(0, 64);
  }
  // The delimiter with the quote byte among its bytes, so that dense contents
  // mix quotes into delimiters, near-misses and runs.
  Bytes alphabet = delimiter;
  alphabet.push_back(quote);
  Bytes contents = quarnel::fuzz::consume_contents(in, alphabet, kMaxContents);

  const ByteSpan span(contents);
  check(quarnel::count_byte_in_slice(span, quote) == quarnel::count_byte_in_slice_portable(span, quote),
        "the vector quote count differs from the plain loop");

  const std::string text(contents.begin(), contents.end());
  const std::string delim(delimiter.begin(), delimiter.end());
  const quarnel::testing::QuotedRanges expected =
      quarnel::testing::reference_quoted_partitions(text, requested, delim, static_cast<char>(quote));

  check(same_ranges(quarnel::find_quoted_partitions(span, requested, ByteSpan(delimiter), quote, threads,
                                                    min_part),
                    expected),
        "find_quoted_partitions differs from the plain rule");

  const QuotedFuzzSource source(contents, cap, failing_call);
  const Result<std::vector<ByteRange>> planned = quarnel::plan_quoted_partitions(
      source, requested, ByteSpan(delimiter), quote, threads, block_size, min_part);
  if (source.failed()) {
    check(!planned.ok(), "a failed read did not end the plan");
    check(planned.error().os_code() == EIO, "the plan's error is not the read's");
    return 0;
  }
  check(planned.ok(), "the plan failed without a failed read");
  check(same_ranges(planned.value(), expected), "plan_quoted_partitions differs from the plain rule");
  return 0;
}
