// CSV plans against the plain byte-at-a-time reference of pandas' parser, in
// a dialect the input chooses: the machine's record ends through the vector
// and the portable classifier; block summaries fed in pieces and composed,
// then shipped as bytes through the C interface, untouched, damaged (every
// burst refused) or changed with their checksum recomputed (every lie that
// passes still gives a plan of the right shape);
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
#include "csv/csv_summary_format.h"
#include "fuzz/piece_source.h"
#include "fuzz/reference.h"
#include "quarnel_core.h"
#include "source/byte_source.h"
#include "tests/support/csv_plan_options.h"
#include "tests/support/csv_reference.h"

namespace {

using quarnel::ByteSpan;
using quarnel::Result;
using quarnel::fuzz::Bytes;
using quarnel::fuzz::check;
using quarnel::fuzz::PieceSource;
using quarnel::fuzz::Ranges;
using quarnel::testing::csv_plan_outcome;

constexpr std::size_t kMaxContents = std::size_t{16} * 1024;

// How the summaries travel as bytes, and what happens to them on the way.
enum class Shipping { Untouched, Damaged, Forged };

struct Voyage {
  Shipping shipping = Shipping::Untouched;
  std::uint64_t which = 0;  // the summary changed, modulo the count
  std::uint64_t where = 0;  // the bit or the byte changed, modulo the size
  int field = 0;            // what a forgery changes
  std::uint64_t value = 0;  // the burst's bits, or the value a forgery writes
};

Voyage consume_voyage(FuzzedDataProvider& in) {
  Voyage v;
  v.shipping = static_cast<Shipping>(in.ConsumeIntegralInRange<int>(0, 2));
  v.which = in.ConsumeIntegral<std::uint64_t>();
  v.where = in.ConsumeIntegral<std::uint64_t>();
  v.field = in.ConsumeIntegralInRange<int>(0, 3);
  v.value = in.ConsumeIntegral<std::uint64_t>();
  return v;
}

void put_u64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    at[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// The blocks' summaries encoded as a host ships them, changed as `v` says,
// composed through the C interface. Untouched, they compose into the
// reference's plan. A burst of up to 32 flipped bits is always refused: the
// checksum's promise. A forgery (a field rewritten, the checksum recomputed,
// as a lying sender would) meets the field checks alone: refused, or a plan
// of [0, total) in order with no empty range and no more ranges than asked.
// The offsets of the fields are those of csv/csv_summary_format.cpp.
void ship_summaries(const quarnel::CsvMachine& machine, const quarnel::CsvDialect& d,
                    std::uint64_t total, std::uint64_t requested, std::span<const std::uint64_t> starts,
                    std::span<const quarnel::CsvBlockSummary> summaries,
                    const std::optional<quarnel::testing::CsvRanges>& expected, const Voyage& v) {
  constexpr std::size_t kSize = quarnel::kCsvSummaryBytes;
  const MmapEnginePlanOptions options = quarnel::testing::csv_plan_options(d, requested);
  const std::uint64_t fingerprint = machine.table_fingerprint();  // a walk of the whole table
  Bytes wire(kSize * summaries.size());
  for (std::size_t b = 0; b < summaries.size(); ++b) {
    const std::uint64_t end = b + 1 < starts.size() ? starts[b + 1] : total;
    quarnel::encode_csv_summary(summaries[b], starts[b], end - starts[b], options.csv, fingerprint,
                                wire.data() + b * kSize);
  }
  const Bytes sent = wire;
  const std::size_t which = v.which % summaries.size();
  std::uint8_t* s = wire.data() + which * kSize;
  if (v.shipping == Shipping::Damaged) {
    // Any nonzero pattern inside 32 bits from a bit position, cut at the end.
    const std::uint64_t bit = v.where % (8 * kSize);
    const std::uint64_t pattern = (v.value & 0xFFFFFFFFu) | 1u;
    for (std::uint64_t k = 0; k < 32 && bit + k < 8 * kSize; ++k) {
      if ((pattern >> k) & 1u) {
        s[(bit + k) / 8] ^= static_cast<std::uint8_t>(1u << ((bit + k) % 8));
      }
    }
  } else if (v.shipping == Shipping::Forged) {
    constexpr std::size_t kStates = quarnel::kCsvStates;
    const std::size_t state = v.where % kStates;
    switch (v.field) {
      case 0: s[v.where % kSize] ^= static_cast<std::uint8_t>(v.value | 1u); break;
      case 1: s[52 + state] = static_cast<std::uint8_t>(v.value % (kStates + 1)); break;
      case 2: s[52 + kStates + state] = static_cast<std::uint8_t>(v.value & 1u); break;
      default: {
        // A first record end, an offset or a length moved a little from a
        // block's edge, where lies pass the most checks.
        const std::uint64_t edge = v.value % 2 == 0            ? starts[which]
                                   : which + 1 < starts.size() ? starts[which + 1]
                                                               : total;
        const std::uint64_t moved = edge + ((v.value >> 1) % 5) - 2;
        const std::size_t at = (v.value >> 4) % 8 == 0   ? 8
                               : (v.value >> 4) % 8 == 1 ? 16
                                                         : 52 + 2 * kStates + 8 * state;
        put_u64(s + at, (v.value >> 7) % 16 == 0 ? quarnel::kNoRecordEnd : moved);
        break;
      }
    }
    quarnel::seal_csv_summary(s);
  }
  MmapEnginePlan* plan = mmap_engine_plan_csv_summaries(total, wire.data(), summaries.size(), &options);
  if (wire == sent) {
    if (expected) {
      check(plan != nullptr, "shipped summaries were refused");
      const Ranges got(mmap_engine_plan_ranges(plan),
                       mmap_engine_plan_ranges(plan) + mmap_engine_plan_count(plan));
      check(quarnel::fuzz::same(got, *expected), "shipped summaries differ from the reference");
    } else {
      check(plan == nullptr, "shipped summaries of a refused file composed");
    }
  } else if (v.shipping == Shipping::Damaged) {
    const std::string prefix = "summary " + std::to_string(which) + " ";
    const char* text = mmap_engine_last_error();
    check(plan == nullptr && text != nullptr && std::string(text).rfind(prefix, 0) == 0,
          "a damaged summary was not refused as such");
  } else if (plan != nullptr) {
    const ByteRange* r = mmap_engine_plan_ranges(plan);
    const std::uint64_t n = mmap_engine_plan_count(plan);
    bool shaped = n >= 1 && n <= std::min(requested, total) && r[0].start == 0 && r[n - 1].end == total;
    for (std::uint64_t i = 0; shaped && i < n; ++i) {
      shaped = r[i].start < r[i].end && (i == 0 || r[i].start == r[i - 1].end);
    }
    check(shaped, "a forged summary gave a plan out of shape");
  }
  mmap_engine_plan_free(plan);
}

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
  const Voyage voyage = consume_voyage(in);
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
    std::vector<std::uint64_t> starts;
    for (std::uint64_t j = 0; j < count; ++j) {
      const std::uint64_t from = quarnel::partition_target(text.size(), j, count);
      starts.push_back(from);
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
    ship_summaries(machine, d, text.size(), requested, starts, summaries, expected, voyage);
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
