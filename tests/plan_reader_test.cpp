// mmap_engine_plan_reader through the shared library, as a host calls it:
// the same plans as mmap_engine_plan_path over the same bytes for every rule
// and every way a host answers, the failures in their order with their
// texts, reads never past the size, threads on both sides, and the C++
// plan_reader with the host's exceptions coming back as themselves.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel_core.h"
#include "quarnel_core.hpp"
#include "support/plan_call.h"
#include "support/quoted_reference.h"
#include "support/run_together.h"
#include "support/test_files.h"

namespace {

using quarnel::testing::csv_like;
using quarnel::testing::last_error_text;
using quarnel::testing::Planned;
using quarnel::testing::Ranges;
using quarnel::testing::take;
using quarnel::testing::TempDir;

const std::uint8_t* u8(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// How a host answers a read.
enum class Answer { kWhole, kOneByte, kUneven, kTooMany, kStatus, kNothing };

// An object in memory that a host reads for the library, recording what it
// was asked. Reads may come from several library threads.
struct Host {
  std::string data;
  Answer answer = Answer::kWhole;
  std::int32_t status = 0;
  std::atomic<std::uint64_t> calls{0};
  std::atomic<bool> past_the_size{false};

  static std::int32_t read(void* context, std::uint64_t offset, std::uint64_t length,
                           std::uint8_t* buffer, std::uint64_t* bytes_read) {
    Host& host = *static_cast<Host*>(context);
    // Counted before any answer is chosen, so refused and empty reads count too; the old value
    // also varies the kUneven lengths.
    const std::uint64_t call = host.calls++;
    // A request for no bytes is recorded under the same flag as one past the end. The flag is
    // never reset, so it speaks for every read this host was asked for.
    if (offset + length > host.data.size() || length == 0) {
      host.past_the_size = true;
    }
    switch (host.answer) {
      case Answer::kStatus: return host.status;
      case Answer::kNothing: *bytes_read = 0; return 0;
      default: break;
    }
    // Clamping the offset to the size keeps the subtraction from wrapping: offset 12 over 10 bytes
    // gives 10 - 10 = 0, not a huge count.
    std::uint64_t n =
        std::min<std::uint64_t>(length, host.data.size() - std::min(offset, host.data.size()));
    if (host.answer == Answer::kOneByte) {
      n = std::min<std::uint64_t>(n, 1);
    } else if (host.answer == Answer::kUneven) {
      // Between 1 and 4099 bytes, so a read inside the data always makes progress but is often cut
      // short. The third call (call 2) at offset 100 gives at most 1 + (100 + 62) % 4099 = 163
      // bytes.
      n = std::min<std::uint64_t>(n, 1 + (offset + call * 31) % 4099);
    }
    // kTooMany still copies no more than was asked for; only the reported count is false, 4 for a
    // read of 1.
    std::memcpy(buffer, host.data.data() + offset, n);
    *bytes_read = host.answer == Answer::kTooMany ? length + 3 : n;
    return 0;
  }
};

// Hands the host itself over as the context, which Host::read casts back; the host must therefore
// stay in place until the call returns.
Planned plan_reader(Host& host, const MmapEnginePlanOptions& options) {
  return take(mmap_engine_plan_reader(host.data.size(), &Host::read, &host, &options));
}

// The options point into `delimiter` instead of owning it, so its bytes must outlive each plan
// made with them. Fields not set here keep what the initializer macro gave them.
MmapEnginePlanOptions options_for(std::uint64_t requested, std::string_view delimiter,
                                  std::uint32_t rule, std::uint32_t threads = 0) {
  MmapEnginePlanOptions options = MMAP_ENGINE_PLAN_OPTIONS_INIT;
  options.requested_partitions = requested;
  options.delimiter = u8(delimiter);
  options.delimiter_len = delimiter.size();
  options.rule = rule;
  options.threads = threads;
  return options;
}

TEST(PlanReader, PlansWhatThePathPlansForEveryRuleAndEveryWayOfAnswering) {
  struct Case {
    const char* name;
    std::string delimiter;
    std::uint32_t rule;
  };
  // The 5000-byte delimiter is longer than the 4099 bytes an uneven answer can give, so no such
  // answer holds it whole and the library has to join several.
  const Case cases[] = {
      {"newline", "\n", MMAP_ENGINE_RULE_DELIMITER},
      {"byte string", "\r\n", MMAP_ENGINE_RULE_DELIMITER},
      {"long byte string", std::string(5000, '-'), MMAP_ENGINE_RULE_DELIMITER},
      {"quote parity", "\n", MMAP_ENGINE_RULE_QUOTE_PARITY},
      {"quote parity, byte string", "\r\n", MMAP_ENGINE_RULE_QUOTE_PARITY},
  };
  std::mt19937_64 rng(17);
  const TempDir dir;
  // Besides the smallest inputs, the last file opens with 70000 bytes free of newlines, so with
  // many partitions several targets fall inside one long line.
  const std::string files[] = {"",
                               "x",
                               "\n",
                               csv_like(rng, 300000, "\n", '"'),
                               csv_like(rng, 200000, "\r\n", '"'),
                               std::string(70000, 'y') + "\n" + csv_like(rng, 50000, "\n", '"')};
  for (const Case& c : cases) {
    for (const std::string& data : files) {
      const std::string path = dir.write("plan.csv", data);
      for (const std::uint64_t requested : {1, 2, 7, 64, 100000}) {
        for (const Answer answer : {Answer::kWhole, Answer::kOneByte, Answer::kUneven}) {
          SCOPED_TRACE(::testing::Message() << c.name << ", " << data.size() << " bytes, " << requested
                                            << " partitions, answer " << static_cast<int>(answer));
          if (answer == Answer::kOneByte && (data.size() > 100000 || c.delimiter.size() > 2)) {
            continue;  // a byte per call over a big file shows nothing the uneven answers do not
          }
          const MmapEnginePlanOptions options = options_for(requested, c.delimiter, c.rule);
          const Planned expected = take(mmap_engine_plan_path(path.c_str(), &options));
          ASSERT_TRUE(expected.ok) << expected.error;
          Host host;
          host.data = data;
          host.answer = answer;
          const Planned got = plan_reader(host, options);
          ASSERT_TRUE(got.ok) << got.error;
          EXPECT_EQ(got.ranges, expected.ranges);
          EXPECT_FALSE(host.past_the_size) << "asked for nothing or for bytes past the size";
        }
      }
    }
  }
}

TEST(PlanReader, APlainPlanReadsAFewSmallPiecesPerTarget) {
  std::mt19937_64 rng(3);
  Host host;
  host.data = csv_like(rng, 8 << 20, "\n", '"', 0.0);
  const Planned got = plan_reader(host, options_for(64, "\n", MMAP_ENGINE_RULE_DELIMITER));
  ASSERT_TRUE(got.ok) << got.error;
  // 64 partitions have 63 inner targets, so at most 189 calls are allowed, whatever the size of
  // the file. A full scan of 8 MiB in reads of 4096 bytes would take 2048.
  EXPECT_LE(host.calls.load(), 3u * 63);
}

TEST(PlanReader, FailuresComeInTheirOrderWithTheirTexts) {
  Host host;
  // Six bytes with an unmatched quote before the first newline. The delimiter rule ignores the
  // quote, so the plan at the end can still cut after that newline.
  host.data = "a\"b\nc\n";
  // `small`, `zero` and `bad_rule` each spoil one field of this valid set, so the error text can
  // be tied to that field.
  const MmapEnginePlanOptions good = options_for(2, "\n", MMAP_ENGINE_RULE_DELIMITER);
  MmapEnginePlanOptions small = good;
  small.struct_size = 8;
  MmapEnginePlanOptions zero = good;
  zero.requested_partitions = 0;
  MmapEnginePlanOptions quote_in_delimiter = options_for(2, "\"", MMAP_ENGINE_RULE_QUOTE_PARITY);
  MmapEnginePlanOptions bad_rule = good;
  bad_rule.rule = 9;
  MmapEnginePlanOptions any_mode = good;
  any_mode.source_mode = 77;  // not looked at: there is no path
  any_mode.window_bytes = 1;

  EXPECT_EQ(take(mmap_engine_plan_reader(6, nullptr, &host, &good)).error, "read is null");
  // Both pointers are missing here; the text shows that read is checked before options.
  EXPECT_EQ(take(mmap_engine_plan_reader(6, nullptr, &host, nullptr)).error, "read is null");
  EXPECT_EQ(take(mmap_engine_plan_reader(6, &Host::read, &host, nullptr)).error, "options is null");
  EXPECT_EQ(plan_reader(host, small).error, "options struct_size is too small");
  EXPECT_EQ(plan_reader(host, bad_rule).error,
            "rule must be 0 (delimiter), 1 (quote parity) or 2 (csv)");
  EXPECT_EQ(plan_reader(host, zero).error, "requested_partitions must be > 0");
  EXPECT_EQ(plan_reader(host, quote_in_delimiter).error, "delimiter must not contain the quote byte");
  EXPECT_EQ(host.calls.load(), 0u) << "read before the arguments were checked";
  const Planned planned = plan_reader(host, any_mode);
  EXPECT_TRUE(planned.ok) << planned.error;
  // Target 6 / 2 = 3: byte 2 is 'b', not a newline, so the scan goes forward, finds the newline at
  // 3 and cuts at 4.
  EXPECT_EQ(planned.ranges, (Ranges{{0, 4}, {4, 6}}));
}

TEST(PlanReader, AHostsFailureEndsThePlanWithItsStatusAndText) {
  struct Case {
    const char* name;
    Answer answer;
    std::int32_t status;
    std::uint32_t rule;
    const char* text;
  };
  // A plan of 2 over "0123456789": both rules first read the byte before
  // the target 5.
  const Case cases[] = {
      {"status", Answer::kStatus, 5, MMAP_ENGINE_RULE_DELIMITER,
       "range planning failed: read callback failed with status 5 reading 1 bytes at offset 4"},
      {"status, quote rule", Answer::kStatus, -2, MMAP_ENGINE_RULE_QUOTE_PARITY,
       "range planning failed: read callback failed with status -2 reading 1 bytes at offset 4"},
      {"too many", Answer::kTooMany, 0, MMAP_ENGINE_RULE_DELIMITER,
       "range planning failed: read callback reported 4 bytes for a read of 1 bytes at offset 4"},
      {"nothing", Answer::kNothing, 0, MMAP_ENGINE_RULE_QUOTE_PARITY,
       "range planning failed: read callback returned no bytes at offset 4, before the size 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    host.data = "0123456789";
    host.answer = c.answer;
    host.status = c.status;
    const Planned planned = plan_reader(host, options_for(2, "\n", c.rule));
    EXPECT_FALSE(planned.ok);
    EXPECT_EQ(planned.error, c.text);
    // A host's status is not an error of the operating system: even status 5 leaves this at 0 and
    // shows up only in the text.
    EXPECT_EQ(mmap_engine_last_os_error(), 0);
    // The first bad answer ends the plan; the read is not tried again, even when it merely gave no
    // bytes.
    EXPECT_EQ(host.calls.load(), 1u);
  }
}

TEST(PlanReader, ManyHostThreadsAndTheLibrarysOwnThreadsPlanAsOne) {
  std::mt19937_64 rng(11);
  const std::string data = csv_like(rng, 12 << 20, "\n", '"');
  Host reference;
  reference.data = data;
  const Planned expected = plan_reader(reference, options_for(32, "\n", MMAP_ENGINE_RULE_QUOTE_PARITY));
  ASSERT_TRUE(expected.ok) << expected.error;
  quarnel::testing::expect_no_complaints(
      quarnel::testing::run_together(4, [&](std::size_t t) -> std::string {
        Host host;
        host.data = data;
        host.answer = t % 2 == 0 ? Answer::kUneven : Answer::kWhole;
        const Planned got = plan_reader(host, options_for(32, "\n", MMAP_ENGINE_RULE_QUOTE_PARITY, 4));
        if (!got.ok) {
          // Problems go back as text instead of being asserted inside the thread; an empty text
          // means the plan matched.
          return got.error;
        }
        return got.ranges == expected.ranges ? "" : "another plan";
      }));
}

// -- the C++ face -----------------------------------------------------------------

Ranges pairs(const std::vector<ByteRange>& ranges) {
  Ranges out;
  for (const ByteRange& r : ranges) {
    out.emplace_back(r.start, r.end);
  }
  return out;
}

// A type of the test's own, so catching it shows that the host's exception crossed the library
// with its type kept, not turned into quarnel::Error.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(PlanReaderCpp, PlansFromAFunctionAndGivesBackItsExceptionAsItself) {
  std::mt19937_64 rng(5);
  const std::string data = csv_like(rng, 3 << 20, "\n", '"');
  const TempDir dir;
  const std::string path = dir.write("cpp.csv", data);
  MmapEnginePlanOptions options = quarnel::plan_options();
  options.requested_partitions = 16;
  options.rule = MMAP_ENGINE_RULE_QUOTE_PARITY;
  options.threads = 2;
  std::atomic<int> reads{0};
  const quarnel::ReadFunction read = [&](std::uint64_t offset, std::span<std::uint8_t> out) {
    ++reads;
    const std::size_t n = std::min<std::size_t>(out.size(), 1000);  // short on purpose
    std::memcpy(out.data(), data.data() + offset, n);
    return n;
  };
  // The callback gives at most 1000 bytes a call, so the library has to ask again for the rest of
  // a longer read; the plan must still equal the one made from the file.
  EXPECT_EQ(pairs(quarnel::plan_reader(data.size(), read, options)),
            pairs(quarnel::plan_quoted(path, 16)));

  const quarnel::ReadFunction refusing = [&](std::uint64_t offset,
                                             std::span<std::uint8_t> out) -> std::size_t {
    // Lower offsets are served as usual, so only part of the plan is refused: for 3 MiB in 16
    // parts, the sixth target is already at 1179648.
    if (offset > 1000000) {
      throw Refused("not past a million");
    }
    return read(offset, out);
  };
  EXPECT_THROW(quarnel::plan_reader(data.size(), refusing, options), Refused);
  const quarnel::ReadFunction too_many = [](std::uint64_t, std::span<std::uint8_t> out) {
    // Claims one byte more than the buffer holds without writing any; the count alone must make
    // the plan fail.
    return out.size() + 1;
  };
  try {
    quarnel::plan_reader(data.size(), too_many, options);
    ADD_FAILURE() << "no exception";
  } catch (const quarnel::Error& e) {
    // With a one-byte delimiter the look-back before target data.size() / 16 reads one byte, hence
    // 2 reported for 1 asked. With two threads the failure reported must still be this first
    // target's.
    const std::uint64_t first = data.size() / 16 - 1;  // the byte just before the first target
    EXPECT_EQ(std::string(e.what()),
              "range planning failed: read callback reported 2 bytes for a read of 1 bytes "
              "at offset " +
                  std::to_string(first));
  }
}

}  // namespace
