// CSV plans against the plain byte-at-a-time reference of pandas' parser, in
// a dialect the input chooses: the machine's record ends through the vector
// and the portable classifier; block summaries fed in pieces and composed;
// the plans in memory and over a byte source whose reads the input shapes
// (short reads, an optional failing read), with 0 to 3 threads and parts as
// small as one byte.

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
#include "scanner/csv_machine.h"
#include "source/byte_source.h"
#include "source/csv_planner.h"
#include "tests/support/csv_reference.h"

namespace {

using quarnel::ByteSpan;
using quarnel::IoError;
using quarnel::Result;
using quarnel::fuzz::Bytes;
using quarnel::fuzz::check;

constexpr std::size_t kMaxContents = std::size_t{16} * 1024;

// Contents served in pieces whose size depends on the offset only, so that
// threads reading at once see the same pieces in any order; read number
// `failing_call`, if any, fails.
class CsvFuzzSource final : public quarnel::ByteSource {
 public:
  CsvFuzzSource(const Bytes& contents, std::uint64_t cap, std::optional<std::uint64_t> failing_call)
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
                                       const quarnel::testing::CsvRanges& want) {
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
  const std::vector<std::uint64_t> ends = quarnel::testing::reference_csv_record_ends(text, d);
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
    check(got == ends,
          portable ? "portable scan differs from the reference" : "scan differs from the reference");
  }

  const quarnel::testing::CsvRanges expected =
      quarnel::testing::reference_balanced(text.size(), requested, ends);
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
    check(same_ranges(quarnel::compose_csv_plan(machine, text.size(), requested, summaries), expected),
          "composed summaries differ from the reference");
  }
  check(same_ranges(quarnel::find_csv_partitions(span, requested, d, threads, min_part), expected),
        "find_csv_partitions differs from the reference");

  const CsvFuzzSource source(contents, cap, failing_call);
  const Result<std::vector<ByteRange>> planned =
      quarnel::plan_csv_partitions(source, requested, d, threads, block_size, min_part);
  if (source.failed()) {
    check(!planned.ok(), "a failed read did not end the plan");
    check(planned.error().os_code() == EIO, "the plan's error is not the read's");
    return 0;
  }
  check(planned.ok(), "the plan failed without a failed read");
  check(same_ranges(planned.value(), expected), "plan_csv_partitions differs from the reference");
  return 0;
}
