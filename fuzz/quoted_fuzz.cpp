// Quote-aware partitions against the plain byte-by-byte rule: in memory and
// over a byte source whose reads the input shapes (short reads, an optional
// failing read), with 0 to 3 counting threads and parts as small as one byte,
// so that parts, grid points and windows fall on quotes and delimiters. The
// vector quote count is held to the plain loop on the same bytes.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/piece_source.h"
#include "fuzz/reference.h"
#include "scanner/scanner.h"
#include "source/byte_source.h"
#include "source/planner.h"
#include "tests/support/quoted_reference.h"

namespace {

using quarnel::ByteSpan;
using quarnel::Result;
using quarnel::fuzz::Bytes;
using quarnel::fuzz::check;
using quarnel::fuzz::check_plan;
using quarnel::fuzz::PieceSource;
using quarnel::fuzz::same;

constexpr std::size_t kMaxContents = std::size_t{16} * 1024;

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

  check(same(quarnel::find_quoted_partitions(span, requested, ByteSpan(delimiter), quote, threads,
                                             min_part),
             expected),
        "find_quoted_partitions differs from the plain rule");

  const PieceSource source(contents, cap, failing_call);
  const Result<std::vector<ByteRange>> planned = quarnel::plan_quoted_partitions(
      source, requested, ByteSpan(delimiter), quote, threads, block_size, min_part);
  check_plan(source, planned, expected, "plan_quoted_partitions differs from the plain rule");
  return 0;
}
