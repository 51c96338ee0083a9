// CSV plans against the plain byte-at-a-time reference of pandas' parser, in
// a dialect the input chooses: the machine's record ends through the vector
// and the portable classifier; block summaries fed in pieces and composed;
// the plans in memory and over a byte source whose reads the input shapes
// (short reads, an optional failing read), with 0 to 3 threads and parts as
// small as one byte.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "csv/csv_machine.h"
#include "csv/csv_planner.h"
#include "fuzz/piece_source.h"
#include "fuzz/reference.h"
#include "source/byte_source.h"
#include "tests/support/csv_reference.h"

namespace {

using quarnel::ByteSpan;
using quarnel::Result;
using quarnel::fuzz::Bytes;
using quarnel::fuzz::check;
using quarnel::fuzz::PieceSource;
using quarnel::testing::csv_plan_outcome;

constexpr std::size_t kMaxContents = std::size_t{16} * 1024;

// A special byte: one of the usual ones, or any ASCII byte.
std::uint8_t consume_special(FuzzedDataProvider& in) {
  static const std::uint8_t kUsual[] = {',', '"', '\\', '#', ';', ' ', '\t', '\r', '\n', 'a'};
  return in.ConsumeBool() ? kUsual[in.ConsumeIntegralInRange<std::size_t>(0, sizeof kUsual - 1)]
                          : in.ConsumeIntegralInRange<std::uint8_t>(0, 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  FuzzedDataProvider in(input, size);
  quarnel::CsvDialect d;
  d.sep = consume_special(in);
  d.quotechar = consume_special(in);
  d.quoting = in.ConsumeIntegralInRange<int>(0, 3) != 0;
  d.doublequote = in.ConsumeBool();
  d.escapechar = static_cast<std::int16_t>(in.ConsumeBool() ? -1 : consume_special(in));
  d.comment = static_cast<std::int16_t>(in.ConsumeBool() ? -1 : consume_special(in));
  d.lineterminator =
      static_cast<std::int16_t>(in.ConsumeIntegralInRange<int>(0, 2) != 0 ? -1 : consume_special(in));
  d.skipinitialspace = in.ConsumeBool();
  d.skip_blank_lines = in.ConsumeBool();
  // Now and then the separator is made one of the other bytes, the
  // collisions that move record ends after a lone \r.
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: d.sep = static_cast<std::uint8_t>(d.escapechar >= 0 ? d.escapechar : d.sep); break;
    case 1: d.sep = d.quotechar; break;
    case 2: d.sep = static_cast<std::uint8_t>(d.comment >= 0 ? d.comment : d.sep); break;
    case 3: d.sep = in.ConsumeBool() ? ' ' : '\t'; break;
    default: break;
  }
  if (quarnel::csv_dialect_problem(d) != nullptr) {
    return 0;
  }
  const std::uint64_t block_size = in.ConsumeIntegralInRange<std::uint64_t>(1, 4096);
  const std::uint64_t requested = quarnel::fuzz::consume_amount(in, kMaxContents);
  const std::uint64_t threads = in.ConsumeIntegralInRange<std::uint64_t>(0, 3);
  const std::uint64_t min_part = in.ConsumeIntegralInRange<std::uint64_t>(1, 4096);
  const std::uint64_t cap = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(1, 16)
                                             : in.ConsumeIntegralInRange<std::uint64_t>(1, 1 << 16);
  const std::uint64_t piece = in.ConsumeIntegralInRange<std::uint64_t>(1, 300);
  std::optional<std::uint64_t> failing_call;
  if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
    failing_call = in.ConsumeIntegralInRange<std::uint64_t>(0, 64);
  }
  // The dialect's bytes, the line ends, the blanks and the mark's bytes, so
  // that dense contents mix them in every order.
  Bytes alphabet = {d.sep, d.quotechar, '\n', '\r', ' ', '\t', 0xEF, 0xBB, 0xBF};
  for (const std::int16_t b : {d.escapechar, d.comment, d.lineterminator}) {
    if (b >= 0) {
      alphabet.push_back(static_cast<std::uint8_t>(b));
    }
  }
  const Bytes contents = quarnel::fuzz::consume_contents(in, alphabet, kMaxContents);
  const ByteSpan span(contents);
  const std::string text(contents.begin(), contents.end());

  const quarnel::CsvMachine machine(d);
  const quarnel::testing::CsvReference reference = quarnel::testing::reference_csv(text, d);
  const std::vector<std::uint64_t>& ends = reference.ends;
  for (const bool portable : {false, true}) {
    std::vector<std::uint64_t> got;
    std::uint8_t state = quarnel::CsvMachine::kFileStart;
    std::uint64_t min_pos = 0;
    for (std::uint64_t at = 0; at < span.size();) {
      const ByteSpan part = span.subspan(at, std::min<std::uint64_t>(piece, span.size() - at));
      const quarnel::CsvScan r = portable ? machine.scan_portable(part, at, state, min_pos)
                                          : machine.scan(part, at, state, min_pos);
      at += r.consumed;
      if (r.record_end != quarnel::kNoRecordEnd) {
        got.push_back(r.record_end);
        min_pos = r.record_end + 1;
      }
    }
    if (const std::optional<std::uint64_t> p = machine.pending_at_end(state, span.size())) {
      got.push_back(*p);
    }
    // Past the line where the reference refuses, the machine finds no
    // record end either: kRefused holds to the end.
    check((state == quarnel::CsvMachine::kRefused) == reference.refused,
          "the machine and the reference disagree on refusing the file");
    check(got == ends,
          portable ? "portable scan differs from the reference" : "scan differs from the reference");
  }

  const std::optional<quarnel::testing::CsvRanges> expected =
      quarnel::testing::reference_csv_plan(text, requested, d);
  const std::uint64_t count = std::min<std::uint64_t>(requested, text.size());
  if (count >= 2) {
    std::vector<quarnel::CsvBlockSummary> summaries;
    for (std::uint64_t j = 0; j < count; ++j) {
      const std::uint64_t from = quarnel::partition_target(text.size(), j, count);
      const std::uint64_t to =
          j + 1 == count ? text.size() : quarnel::partition_target(text.size(), j + 1, count);
      quarnel::CsvBlockSummarizer summarizer(machine, from);
      for (std::uint64_t at = from; at < to; at += std::min(piece, to - at)) {
        summarizer.feed(span.subspan(at, std::min(piece, to - at)));
      }
      summaries.push_back(summarizer.summary());
    }
    check(csv_plan_outcome(quarnel::compose_csv_plan(machine, text.size(), requested, summaries)) ==
              expected,
          "composed summaries differ from the reference");
  }
  check(
      csv_plan_outcome(quarnel::find_csv_partitions(span, requested, d, threads, min_part)) == expected,
      "find_csv_partitions differs from the reference");

  const PieceSource source(contents, cap, failing_call);
  const Result<std::vector<ByteRange>> planned =
      quarnel::plan_csv_partitions(source, requested, d, threads, block_size, min_part);
  if (source.failed()) {
    check(!planned.ok() && planned.error().os_code() == EIO, "a failed read did not end the plan");
  } else {
    check(csv_plan_outcome(planned) == expected, "plan_csv_partitions differs from the reference");
  }
  return 0;
}
