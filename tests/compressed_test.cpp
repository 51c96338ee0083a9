// Compressed files below the C boundary: detection, the index of each form,
// its bytes, the decompressed source, and the plans over it, compared with
// the plans of the same bytes held plainly.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "compressed/compressed_feed.h"
#include "compressed/compressed_index_format.h"
#include "compressed/compressed_source.h"
#include "compressed/compression_detect.h"
#include "compressed/compression_forms.h"
#include "compressed/gzip/gzip_index.h"
#include "compressed/zstd/zstd_frames.h"
#include "csv/csv_dialect.h"
#include "csv/csv_planner.h"
#include "source/planner.h"
#include "support/compress.h"
#include "support/compressed_fixture.h"
#include "support/quoted_reference.h"
#include "support/run_together.h"
#include "support/string_source.h"

namespace quarnel {
namespace {

using testing::bgzf;
using testing::bytes;
using testing::gzip_member;
using testing::opened;
using testing::pairs;
using testing::StringSource;
using testing::zstd_frames;
using testing::zstd_skippable;

// Checks reading of gzip, BGZF and zstd files through an index of checkpoints, by comparing it
// with the same bytes held plainly. A test makes CSV text, packs it in one or more of the listed
// shapes, builds an index and opens a source over file and index, from which plans and range reads
// are taken. Other tests feed in damaged files, changed files and altered indexes and expect a
// refusal with a given text or kind. The helpers that alter index bytes depend on the serialized
// layout, so a change of format must be carried into them. This spacing is the least one, which
// gives small samples many checkpoints.
constexpr std::uint64_t kSmallSpacing = kLeastSpacing;

// CSV with quoted line ends and stray quotes, about `size` bytes.
std::string sample_csv(std::size_t size, std::uint64_t seed = 7) {
  // The seed fixes the random sequence, so a failing case comes back with the same input. Tests
  // that need two different texts of like size pass different seeds, as the one for a replaced
  // file does with 8 and 9.
  std::mt19937_64 rng(seed);
  return testing::csv_like(rng, size, "\n", '"');
}

// One way to pack a text. The make member is a plain function pointer, so the lambdas stored in it
// can capture nothing and must work from the text alone. The compression is handed to the index
// builder as it stands, so it has to agree with what make produces.
struct Form {
  const char* name;
  Compression compression;
  std::string (*make)(const std::string& plain);
};

// Every shape of file the library reads: pieces that decompress on their
// own, and streams that do not.
const std::vector<Form>& forms() {
  // Built on the first call and kept for the rest of the run, so the references that the tests'
  // loops take stay valid.
  static const std::vector<Form> all = {
      {"gzip, one member", Compression::Gzip, [](const std::string& p) { return gzip_member(p); }},
      {"gzip, blocks every 3000 bytes", Compression::Gzip,
       [](const std::string& p) { return gzip_member(p, 6, 3000); }},
      {"gzip, level 1", Compression::Gzip, [](const std::string& p) { return gzip_member(p, 1); }},
      {"gzip, stored blocks (level 0)", Compression::Gzip,
       [](const std::string& p) { return gzip_member(p, 0); }},
      {"gzip, members with empty ones between", Compression::Gzip,
       [](const std::string& p) {
         // An empty member comes first and another follows each piece, so members that add no
         // output stand at the start, between data and at the end. A text of 1300000 bytes gives
         // seven pieces, the last of 100000 bytes, and eight empty members.
         std::string out = gzip_member("");
         for (std::size_t at = 0; at < p.size(); at += 200000) {
           out += gzip_member(p.substr(at, 200000)) + gzip_member("");
         }
         return out;
       }},
      {"gzip, zero padding after the last member", Compression::Gzip,
       [](const std::string& p) { return gzip_member(p) + std::string(100, '\0'); }},
      {"BGZF", Compression::Gzip, [](const std::string& p) { return bgzf(p); }},
      {"BGZF, small blocks", Compression::Gzip, [](const std::string& p) { return bgzf(p, 5000); }},
      {"BGZF, then a gzip member of another kind", Compression::Gzip,
       [](const std::string& p) {
         // The first third goes into BGZF blocks and the rest into one ordinary member, so the
         // chain of stated block sizes stops partway through the file and it has to be read as
         // members.
         return bgzf(p.substr(0, p.size() / 3)) + gzip_member(p.substr(p.size() / 3));
       }},
      {"BGZF, then zero padding", Compression::Gzip,
       [](const std::string& p) { return bgzf(p, 20000) + std::string(700, '\0'); }},
      {"zstd, one frame", Compression::Zstd, [](const std::string& p) { return zstd_frames(p); }},
      {"zstd, frames of 100000 bytes", Compression::Zstd,
       [](const std::string& p) { return zstd_frames(p, 100000); }},
      {"zstd, no checksums, skippable frames between", Compression::Zstd,
       [](const std::string& p) {
         // Skippable frames carry no output, so the offsets in the file move on while the
         // decompressed offset stands still. One comes before the first data frame, which means
         // the file does not open with a data frame.
         std::string out = zstd_skippable("head");
         for (std::size_t at = 0; at < p.size(); at += 300000) {
           out += zstd_frames(p.substr(at, 300000), 0, false) + zstd_skippable(std::string(9, 'x'));
         }
         return out;
       }},
  };
  return all;
}

// Shortens the calls below by supplying the least spacing and a single thread. Tests about spacing
// or threads pass their own.
CompressedIndex built(const std::string& file, Compression form, std::uint64_t spacing = kSmallSpacing,
                      std::uint64_t threads = 1) {
  return testing::built(file, form, spacing, threads);
}

// A case with a form expects that form, and one without expects a refusal that starts with the
// given text. A head too short to hold a whole magic counts as plain data rather than as an error.
TEST(CompressedDetect, TellsTheFormByTheFirstBytes) {
  struct Case {
    const char* name;
    std::string head;
    std::optional<Compression> form;
    const char* refused;
  };
  // The xz head is written as two literals because a hex escape takes in every hex digit after it
  // and would swallow the 7. It also gives its length of 6, since building a string from a bare
  // literal would stop at the zero byte.
  const std::vector<Case> cases = {
      {"empty", "", Compression::None, nullptr},
      {"text", "id,name\n1,x\n", Compression::None, nullptr},
      {"one byte of gzip's magic", "\x1f", Compression::None, nullptr},
      {"gzip", gzip_member("x"), Compression::Gzip, nullptr},
      {"zstd", zstd_frames("x"), Compression::Zstd, nullptr},
      {"zstd starting with a skippable frame", zstd_skippable("x"), Compression::Zstd, nullptr},
      {"zip", "PK\x03\x04rest", std::nullopt, "the file is zip-compressed"},
      {"bzip2", "BZh91AY&SY", std::nullopt, "the file is bzip2-compressed"},
      {"xz",
       std::string("\xfd"
                   "7zXZ\0",
                   6),
       std::nullopt, "the file is xz-compressed"},
      {"lz4", "\x04\x22\x4d\x18", std::nullopt, "the file is lz4-compressed"},
      {"gzip, method 7", "\x1f\x8b\x07", std::nullopt,
       "the file is gzip with compression method 7, not deflate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Compression> got = detect_compression(bytes(c.head));
    if (c.form) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got.value(), *c.form);
    } else {
      ASSERT_FALSE(got);
      // Searching backwards from position 0 can match at the very start alone, so this asks
      // whether the message begins with the text. Whatever follows it is left free. The same idiom
      // is used in the tests below.
      EXPECT_EQ(got.error().message().rfind(c.refused, 0), 0U) << got.error().message();
    }
  }
}

// A form that is asked for is checked against the first bytes, which the refusal quotes in hex:
// the text's i, d, line end and 1 are 69 64 0a 31. Asking for no compression is obeyed even over a
// zstd file, whose bytes then count as plain. With nothing asked, the head decides.
TEST(CompressedDetect, AnAskedFormMustMatchTheHead) {
  StringSource plain(std::string("id\n1\n"));
  Result<Compression> gz = resolve_compression(plain, Compression::Gzip);
  ASSERT_FALSE(gz);
  EXPECT_EQ(gz.error().message(),
            "compression is gzip, but the file is not gzip (it starts with 69 64 0a 31)");
  StringSource zstd(zstd_frames("x"));
  EXPECT_EQ(resolve_compression(zstd, Compression::None).value(), Compression::None);
  EXPECT_EQ(resolve_compression(zstd, std::nullopt).value(), Compression::Zstd);
}

// The heart of it: every rule's plan of a compressed file is the plan of the
// decompressed bytes, for every form, count and thread number.
TEST(CompressedPlan, EqualsThePlanOfTheDecompressedBytes) {
  const std::string plain = sample_csv(1300000);
  const CsvDialect dialect;
  const std::uint8_t nl = '\n';
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    const std::string file = form.make(plain);
    std::unique_ptr<CompressedSource> source = opened(file, built(file, form.compression));
    ASSERT_TRUE(source);
    // The plans are made of decompressed offsets, so they can agree only if both sources state the
    // same length. Stopping here gives a clearer failure than a mismatch in every plan that
    // follows.
    ASSERT_EQ(source->len(), plain.size());
    SpanSource held(bytes(plain));
    for (const std::uint64_t partitions : {1, 2, 7, 64}) {
      SCOPED_TRACE(partitions);
      EXPECT_EQ(
          pairs(plan_partition_boundaries(*source, partitions, std::span(&nl, 1), 1 << 20).value()),
          pairs(plan_partition_boundaries(held, partitions, std::span(&nl, 1), 1 << 20).value()));
      // The delimiter rule takes no thread count and is compared once per partition count above.
      // The quoted and CSV rules do take one, and both sides get the same number, so the source is
      // the sole difference between the two calls.
      for (const std::uint64_t threads : {1, 3}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(pairs(plan_quoted_partitions(*source, partitions, std::span(&nl, 1), '"', threads,
                                               1 << 20, 100000)
                            .value()),
                  pairs(plan_quoted_partitions(held, partitions, std::span(&nl, 1), '"', threads,
                                               1 << 20, 100000)
                            .value()));
        EXPECT_EQ(
            pairs(plan_csv_partitions(*source, partitions, dialect, threads, 1 << 20, 100000).value()),
            pairs(plan_csv_partitions(held, partitions, dialect, threads, 1 << 20, 100000).value()));
      }
    }
  }
}

// Up to counts far above the number of records, a plan of a compressed file
// is still the plan of the decompressed bytes, and it decodes each byte at
// most once: the cost follows the record ends found, not the targets asked
// for. So on one thread, and on several wherever the targets outnumber the
// checkpoints (the threads' pass is then left out, since the plan's own
// looks decode about the whole file).
TEST(CompressedPlan, DecodesEachByteAtMostOnceWhateverTheCount) {
  const std::string plain = sample_csv(400000, 21);
  // Counts every line end, those inside quotes too, so it is an upper bound on the records. One
  // more than it is therefore a count that no rule can fill with records.
  const auto records = static_cast<std::uint64_t>(std::count(plain.begin(), plain.end(), '\n'));
  const CsvDialect dialect;
  const std::uint8_t nl = '\n';
  // These run from a few partitions, through one more than there are line ends, to the largest
  // 64-bit number. The last would also show up arithmetic on targets that overflows.
  const std::vector<std::uint64_t> counts = {8, 1000, records + 1, 1000000, ~std::uint64_t{0}};
  const std::vector<std::uint64_t> thread_counts = {1, 3};
  // An unscoped enum, so that it prints as a number in the trace below: 0 is the delimiter rule, 1
  // the quoted one and 2 the CSV one.
  enum Rule { kDelimiter, kQuoted, kCsv };
  auto plan = [&](const ByteSource& source, Rule rule, std::uint64_t partitions, std::uint64_t threads) {
    switch (rule) {
      case kDelimiter:
        return pairs(plan_partition_boundaries(source, partitions, std::span(&nl, 1), 1 << 20).value());
      case kQuoted:
        return pairs(
            plan_quoted_partitions(source, partitions, std::span(&nl, 1), '"', threads, 1 << 20, 50000)
                .value());
      // Leaves the switch for the return after it, so that there is a return on every path through
      // the lambda.
      case kCsv: break;
    }
    return pairs(plan_csv_partitions(source, partitions, dialect, threads, 1 << 20, 50000).value());
  };
  // The plans of the bytes held plainly, made once for every form.
  SpanSource held(bytes(plain));
  // The value type is taken from the lambda's own result; the call inside decltype is never run.
  // The thread count is part of the key, so a plan made on three threads is compared with a plain
  // one made on three.
  std::map<std::tuple<Rule, std::uint64_t, std::uint64_t>, decltype(plan(held, kCsv, 1, 1))> expected;
  for (const Rule rule : {kDelimiter, kQuoted, kCsv}) {
    for (const std::uint64_t partitions : counts) {
      for (const std::uint64_t threads : thread_counts) {
        expected[{rule, partitions, threads}] = plan(held, rule, partitions, threads);
      }
    }
  }
  const std::tuple<Rule, std::uint64_t, std::uint64_t> widest{kDelimiter, ~std::uint64_t{0}, 1};
  // Guards against an empty comparison. If the widest request gave just a few partitions, the
  // limit on decoding below would prove little, so more than half as many partitions as line ends
  // must come out.
  ASSERT_GT(expected[widest].size(), records / 2);
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    const std::string file = form.make(plain);
    const CompressedIndex index = built(file, form.compression);
    // The whole output once, plus one spacing of allowance. The allowance comes from the index, so
    // the limit follows the spacing the index was built with.
    const std::uint64_t bound = plain.size() + index.spacing;
    std::unique_ptr<CompressedSource> source = opened(file, index);
    for (const Rule rule : {kDelimiter, kQuoted, kCsv}) {
      for (const std::uint64_t partitions : counts) {
        for (const std::uint64_t threads : thread_counts) {
          SCOPED_TRACE(::testing::Message() << "rule " << rule << ", " << partitions << " partitions, "
                                            << threads << " threads");
          // The counter keeps adding up over the life of the source, and one source serves all the
          // plans of a form. The difference from this reading is the cost of one plan. It also
          // means later plans run with whatever state the earlier ones left in the source.
          const std::uint64_t before = source->decoded_bytes();
          // The expected value stands in parentheses because a macro splits its arguments at
          // commas, and the braces of the key do not protect the commas inside them.
          EXPECT_EQ(plan(*source, rule, partitions, threads), (expected[{rule, partitions, threads}]));
          const std::uint64_t decoded = source->decoded_bytes() - before;
          // With several threads and no more partitions than checkpoints, a separate pass by the
          // threads may decode bytes that the plan decodes again, so the cost is not limited
          // there. The plan itself is still compared.
          if (threads == 1 || partitions > index.checkpoints.size()) {
            EXPECT_LE(decoded, bound);
          }
        }
      }
    }
  }
}

// Compares reads with the plain text at the places where an off-by-one would show: both ends of
// the output, and the bytes at and next to each checkpoint, where decoding can begin. Random
// starts cover the ground between.
TEST(CompressedSource, ReadsAnyRangeExactly) {
  const std::string plain = sample_csv(900000, 11);
  std::mt19937_64 rng(5);
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    const std::string file = form.make(plain);
    const CompressedIndex index = built(file, form.compression);
    // The last start equals the length, so its read is of zero bytes and must succeed with a count
    // of zero.
    std::vector<std::uint64_t> starts = {0, plain.size() - 1, plain.size()};
    for (const Checkpoint& point : index.checkpoints) {
      // One before the checkpoint, one after it and the checkpoint itself. At output 0 there is
      // nothing before, and the condition keeps the unsigned subtraction from wrapping round to a
      // huge offset.
      for (const std::uint64_t at : {point.out, point.out + 1, point.out > 0 ? point.out - 1 : 0}) {
        // A checkpoint near the end could give a start past the output. It is pulled back to the
        // length, where the read is empty, because the length computed below would otherwise wrap.
        starts.push_back(std::min<std::uint64_t>(at, plain.size()));
      }
    }
    for (int i = 0; i < 40; ++i) {
      starts.push_back(rng() % plain.size());
    }
    // Plain reads, and a host's range reads, which check on past their end.
    for (const bool checked : {false, true}) {
      SCOPED_TRACE(checked ? "checked reads" : "plain reads");
      // Each mode gets a source of its own, so the second starts without cursors left behind by
      // the first. Within a mode the source is kept from read to read, which also exercises going
      // on from, or jumping away from, an earlier position.
      std::unique_ptr<CompressedSource> source = opened(file, index, checked);
      for (const std::uint64_t start : starts) {
        // Up to 199999 bytes, cut at the end of the text. From a start 500 bytes before the end,
        // at most 500 are asked for, so the full count is expected back every time.
        const std::uint64_t len = std::min<std::uint64_t>(rng() % 200000, plain.size() - start);
        std::string got(len, '\0');
        Result<std::uint64_t> n =
            read_fully(*source, start, std::span(reinterpret_cast<std::uint8_t*>(got.data()), len));
        ASSERT_TRUE(n) << n.error().to_string();
        ASSERT_EQ(n.value(), len);
        ASSERT_EQ(got, plain.substr(start, len)) << "at " << start;
      }
    }
  }
}

// Threads share one source's pool of cursors: each must get its own bytes,
// whichever cursor another left where.
TEST(CompressedSource, ThreadsReadingOneSourceEachGetTheirBytes) {
  // Four threads make twelve reads each through one source, with no lock in the test, so any
  // needed ordering must come from the source itself.
  const std::string plain = sample_csv(800000, 12);
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    const std::string file = form.make(plain);
    std::unique_ptr<CompressedSource> source = opened(file, built(file, form.compression));
    // A thread hands back a text instead of asserting: an empty one means its reads were right,
    // and any other is reported as a failure after the threads have run.
    testing::expect_no_complaints(testing::run_together(4, [&](std::size_t t) -> std::string {
      // Seeding with the thread's number gives the threads different sequences, and the same ones
      // on every run. How the threads interleave still varies.
      std::mt19937_64 rng(t);
      std::string got;
      for (int i = 0; i < 12; ++i) {
        // Mostly forward, as a plan's thread reads, with jumps back.
        const std::uint64_t start =
            i % 4 == 3
                ? rng() % plain.size()
                : ((plain.size() / 4) * t + std::uint64_t{40000} * static_cast<std::uint64_t>(i)) %
                      plain.size();
        // At least one byte is asked for, and the start lies below the length, so no read here is
        // empty. The cut at the end means the full length must come back.
        const std::uint64_t len = std::min<std::uint64_t>(1 + rng() % 60000, plain.size() - start);
        got.assign(len, '\0');
        Result<std::uint64_t> n =
            read_fully(*source, start, std::span(reinterpret_cast<std::uint8_t*>(got.data()), len));
        if (!n || n.value() != len || got != plain.substr(start, len)) {
          return "wrong bytes at " + std::to_string(start);
        }
      }
      return "";
    }));
  }
}

// For three kinds of file, measures the decompressed distance between neighbouring checkpoints. A
// checkpoint can stand only where a block or piece begins, so the distance may overshoot the
// spacing by up to one piece.
TEST(CompressedIndexBuild, PlacesCheckpointsAboutASpacingApart) {
  const std::string plain = sample_csv(2000000, 3);
  struct Case {
    const char* name;
    std::string file;
    Compression form;
    CheckpointKind kind;
  };
  const std::vector<Case> cases = {
      {"gzip one member", gzip_member(plain, 6, 20000), Compression::Gzip, CheckpointKind::DeflateBlock},
      {"BGZF", bgzf(plain), Compression::Gzip, CheckpointKind::PieceStart},
      {"zstd frames", zstd_frames(plain, 50000), Compression::Zstd, CheckpointKind::PieceStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The spacing is 262144 bytes, so about two million bytes of output leave room for seven or so
    // checkpoints, and the five required below are reached with some to spare.
    const CompressedIndex index = built(c.file, c.form, 256 << 10);
    ASSERT_GE(index.checkpoints.size(), 5U);
    // Starts at 1 because the first checkpoint is the start of the file. It has none before it to
    // measure from, and it is a piece start even in a gzip file whose later checkpoints are
    // deflate blocks.
    for (std::size_t i = 1; i < index.checkpoints.size(); ++i) {
      const Checkpoint& p = index.checkpoints[i];
      EXPECT_EQ(p.kind, c.kind);
      // At least the spacing, and at most the spacing plus one piece.
      const std::uint64_t gap = p.out - index.checkpoints[i - 1].out;
      EXPECT_GE(gap, 256U << 10);
      // The 70000 stands above the largest piece among the cases: deflate blocks of 20000 bytes,
      // zstd frames of 50000, and BGZF blocks, which hold at most 65536. The gap must therefore
      // stay under 332144.
      EXPECT_LT(gap, (256U << 10) + 70000);
    }
  }
}

// Compares the serialized bytes, which covers every field the format stores in one step. Where the
// work is split between threads must not show in the checkpoints, their windows or their order.
TEST(CompressedIndexBuild, OneThreadOrManyBuildTheSameIndex) {
  const std::string plain = sample_csv(1500000, 9);
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    const std::string file = form.make(plain);
    EXPECT_EQ(serialize_index(built(file, form.compression, kSmallSpacing, 1)),
              serialize_index(built(file, form.compression, kSmallSpacing, 4)));
  }
}

// Works on its own copy and leaves the length alone, so the damage is to one value and moves
// nothing. The position must lie inside the string.
std::string with_byte(std::string s, std::size_t at, char value) {
  s[at] = value;
  return s;
}

// A zstd frame header naming dictionary 7 (one dictionary byte), then a
// last, empty raw block.
std::string zstd_with_dictionary() {
  // The length is given because the bytes end in zeros, which a string made from the bare literal
  // would lose along with the rest of the block header.
  return std::string("\x28\xb5\x2f\xfd\x01\x58\x07\x01\x00\x00", 10);
}

// Damages good files in one place at a time and expects the refusal to say what is wrong and,
// where the text is given in full, at which byte. One thread and three must give the same answer,
// although with three the fault may be met by any of them.
TEST(CompressedIndexBuild, RefusesFilesTheDecompressorRejects) {
  const std::string plain = sample_csv(300000, 4);
  const std::string gz = gzip_member(plain);
  const std::string bg = bgzf(plain, 20000);
  const std::string zs = zstd_frames(plain, 100000);
  // The kind defaults to bad data, and just the dictionary case overrides it: that file is well
  // formed but asks for something unsupported, so it is reported as a limit.
  struct Case {
    const char* name;
    std::string file;
    Compression form;
    std::string text;
    IoErrorKind kind = IoErrorKind::InvalidData;
  };
  // A gzip member ends in a 4-byte CRC and a 4-byte length. A wrong CRC is reported once those
  // four bytes are read, at the size less 4, and a wrong length at the size. The corrupt block
  // type sets bits 1 and 2 of the first byte after the 10-byte header, which makes the reserved
  // type 3, reported at byte 11. Garbage after padding is reported where the garbage starts, so
  // five zeros move the position on by 5.
  const std::vector<Case> cases = {
      {"gzip cut short", gz.substr(0, gz.size() / 2), Compression::Gzip,
       "gzip stream ends early, inside a member (gzip -t: unexpected end of file)"},
      {"gzip without its trailer's last byte", gz.substr(0, gz.size() - 1), Compression::Gzip,
       "gzip stream ends early, inside a member (gzip -t: unexpected end of file)"},
      {"gzip CRC wrong", with_byte(gz, gz.size() - 8, static_cast<char>(gz[gz.size() - 8] ^ 1)),
       Compression::Gzip,
       "corrupt gzip data at compressed byte " + std::to_string(gz.size() - 4) +
           ": incorrect data check"},
      {"gzip length wrong", with_byte(gz, gz.size() - 4, static_cast<char>(gz[gz.size() - 4] ^ 1)),
       Compression::Gzip,
       "corrupt gzip data at compressed byte " + std::to_string(gz.size()) + ": incorrect length check"},
      {"gzip with trailing garbage", gz + "junk", Compression::Gzip,
       "trailing garbage after the last gzip member, at byte " + std::to_string(gz.size()) +
           " (gzip -t: decompression OK, trailing garbage ignored)"},
      {"gzip with garbage after zero padding", gz + std::string(5, '\0') + "x", Compression::Gzip,
       "trailing garbage after the last gzip member, at byte " + std::to_string(gz.size() + 5) +
           " (gzip -t: decompression OK, trailing garbage ignored)"},
      {"gzip with a corrupt block type", with_byte(gz, 10, static_cast<char>(gz[10] | 6)),
       Compression::Gzip, "corrupt gzip data at compressed byte 11: invalid block type"},
      {"BGZF with a corrupt block", with_byte(bg, bg.size() / 2, static_cast<char>(~bg[bg.size() / 2])),
       Compression::Gzip, "corrupt gzip data in the BGZF block at byte"},
      {"BGZF cut short", bg.substr(0, bg.size() - 40), Compression::Gzip, "BGZF block at byte"},
      {"zstd with a bad checksum", with_byte(zs, zs.size() - 1, static_cast<char>(zs.back() ^ 1)),
       Compression::Zstd, "corrupt zstd data in the frame at byte"},
      {"zstd cut short", zs.substr(0, zs.size() - 3), Compression::Zstd, "zstd frame at byte"},
      {"zstd with trailing garbage", zs + "junk", Compression::Zstd,
       "trailing garbage after the last zstd frame, at byte " + std::to_string(zs.size()) +
           " (zstd -t: unknown header)"},
      {"zstd with a dictionary", zstd_with_dictionary(), Compression::Zstd,
       "zstd frame at byte 0 needs dictionary 7; zstd dictionaries are not supported",
       IoErrorKind::Limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource source(c.file);
    for (const std::uint64_t threads : {1, 3}) {
      Result<CompressedIndex> index = build_index(source, c.form, kSmallSpacing, threads);
      ASSERT_FALSE(index);
      // The BGZF and some zstd texts stop before the block's or frame's offset, which depends on
      // how the sample compressed, so the start of the message is what is compared.
      EXPECT_EQ(index.error().message().rfind(c.text, 0), 0U) << index.error().message();
      EXPECT_EQ(index.error().kind(), c.kind);
    }
  }
}

// The frame's checksum is its last field, so changing the final byte leaves the data decodable and
// makes the checksum alone fail. The whole message is compared here, including the reason in
// libzstd's own words.
TEST(CompressedIndexBuild, ChecksumMismatchNamesLibzstdsReason) {
  const std::string zs = zstd_frames("a,b\n1,2\n");
  StringSource source(with_byte(zs, zs.size() - 1, static_cast<char>(zs.back() ^ 1)));
  Result<CompressedIndex> index = build_index(source, Compression::Zstd, kSmallSpacing, 1);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message(),
            "corrupt zstd data in the frame at byte 0: Restored data doesn't match checksum");
}

TEST(CompressedSource, RefusesAFileThatChangedSinceItWasIndexed) {
  const std::string plain = sample_csv(200000, 8);
  const std::string gz = gzip_member(plain);
  const CompressedIndex index = built(gz, Compression::Gzip);
  // Each call copies the index into a new shared object and gives the opened source a file of its
  // own, so the two attempts below share nothing.
  auto open_over = [&](std::string file) {
    return CompressedSource::open(std::make_unique<StringSource>(std::move(file)),
                                  std::make_shared<const CompressedIndex>(index));
  };
  // Adding a valid member keeps the file good gzip, so nothing but the length gives the change
  // away. The refusal must come at opening, before anything is read, and name both lengths.
  auto grown = open_over(gz + gzip_member("more\n"));
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(), "the file changed since it was indexed: it has " +
                                         std::to_string(gz.size() + gzip_member("more\n").size()) +
                                         " bytes, the index was built from " +
                                         std::to_string(gz.size()));
  // Makes a different file of exactly the indexed length, so the length check cannot catch it. If
  // the new file is longer it is cut; if it is shorter, say 88000 bytes against 90000, it is
  // filled up with 2000 x's. What has to notice is the comparison of the content at the file's
  // ends.
  auto replaced = open_over(
      gzip_member(sample_csv(200000, 9)).substr(0, gz.size()) +
      std::string(gz.size() - std::min(gz.size(), gzip_member(sample_csv(200000, 9)).size()), 'x'));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message().rfind("the file changed since it was indexed", 0), 0U);
  EXPECT_EQ(grown.error().kind(), IoErrorKind::Changed);
  EXPECT_EQ(replaced.error().kind(), IoErrorKind::Changed);
}

// A file that ends before the length it had when it was opened has changed
// under its reader: the feed says so rather than hand out a short stream.
TEST(CompressedFeed, AFileThatEndsBeforeItsLengthHasChanged) {
  // Claims 300000 bytes and delivers 1000, as a file cut short after opening would. Reads from
  // byte 1000 on succeed with a count of 0, which is the sign of the end that the feed must not
  // take for a proper one.
  class Shrunk final : public ByteSource {
   public:
    std::uint64_t len() const override { return 300000; }
    Result<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
      // Gives what is left of the 1000 bytes or the buffer's size, whichever is less. Testing the
      // offset first keeps the subtraction from wrapping.
      const std::uint64_t n = offset < 1000 ? std::min<std::uint64_t>(buf.size(), 1000 - offset) : 0;
      std::memset(buf.data(), 'x', n);
      return n;
    }
    // No slice is offered, so the bytes can be had through read_at alone, where the early end
    // shows.
    std::optional<std::span<const std::uint8_t>> as_slice() const override { return std::nullopt; }
  } shrunk;
  CompressedFeed feed(shrunk, 0);
  Result<std::span<const std::uint8_t>> first = feed.next();
  // The bytes that are there are handed out first, as a short chunk. The error comes with the next
  // call, when a read brings nothing although the stated length has not been reached.
  ASSERT_TRUE(first);
  EXPECT_EQ(first.value().size(), 1000u);
  Result<std::span<const std::uint8_t>> second = feed.next();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "the compressed file ended at byte 1000, before its length 300000: it changed since it was "
            "opened");
  EXPECT_EQ(second.error().kind(), IoErrorKind::Changed);
}

// Rewrites the CRC after a change, so that the field checks behind it are
// reached.
std::vector<std::uint8_t> recrc(std::vector<std::uint8_t> b) {
  // The CRC covers everything but the last four bytes, which hold it. The input must have at least
  // those four, or the unsigned length wraps.
  const std::uint32_t crc =
      static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size() - 4)));
  for (int i = 0; i < 4; ++i) {
    // Stored lowest byte first: a CRC of 0x11223344 is written as 44 33 22 11.
    b[b.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
  return b;
}

// Writing, reading and writing again must give identical bytes. That alone would not show a field
// lost in the same way both times, so the index that was read back is also used to read the whole
// file.
TEST(CompressedIndexFormat, RoundTripsEveryForm) {
  const std::string plain = sample_csv(600000, 2);
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    const std::string file = form.make(plain);
    const std::vector<std::uint8_t> bytes = serialize_index(built(file, form.compression));
    Result<CompressedIndex> back = deserialize_index(bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(serialize_index(back.value()), bytes);
    // The index read back reads the file as the one built.
    std::unique_ptr<CompressedSource> source = opened(file, std::move(back).value());
    std::string all(plain.size(), '\0');
    ASSERT_EQ(read_fully(*source, 0, std::span(reinterpret_cast<std::uint8_t*>(all.data()), all.size()))
                  .value(),
              plain.size());
    EXPECT_EQ(all, plain);
  }
}

// Changes one bit in each byte in turn, leaving the CRC as it was, and then tries cuts at every
// seventh length, starting with an empty input. No result may be accepted, whichever check refuses
// it.
TEST(CompressedIndexFormat, RefusesEveryFlippedByteAndEveryCut) {
  const std::string plain = sample_csv(300000, 6);
  const std::vector<std::uint8_t> good =
      serialize_index(built(gzip_member(plain, 6, 4000), Compression::Gzip));
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::vector<std::uint8_t> bad = good;
    bad[at] ^= 0x20;
    EXPECT_FALSE(deserialize_index(bad)) << "flipped byte " << at;
  }
  for (std::size_t len = 0; len < good.size(); len += 7) {
    EXPECT_FALSE(deserialize_index(std::span(good).first(len))) << "cut at " << len;
  }
}

// Puts one wrong value at a known offset and expects the message to name that field. The CRC is
// made good again for fields behind the CRC check, or each of those cases would just report a bad
// CRC.
TEST(CompressedIndexFormat, NamesTheFieldAtFault) {
  const std::string plain = sample_csv(300000, 6);
  const CompressedIndex index = built(gzip_member(plain, 6, 4000), Compression::Gzip);
  const std::vector<std::uint8_t> good = serialize_index(index);
  ASSERT_GE(index.checkpoints.size(), 3U);
  // Offsets of the fixed layout: a header of 56 bytes ending in the count,
  // then each checkpoint: in_bit at 0, kind at 16, member_out at 28,
  // member_crc at 36, the window at 40.
  const std::size_t first = 56;
  // A checkpoint takes 40 fixed bytes and then its window, so the offsets of later ones depend on
  // the window sizes before them. With no window on the first checkpoint, the second begins at 56
  // + 40 = 96.
  const std::size_t second = first + 40 + index.checkpoints[0].window.size();
  const std::size_t third = second + 40 + index.checkpoints[1].window.size();
  // Several cases below rely on the second checkpoint being a deflate block with a window, such as
  // the one that turns it into a piece start and the one that spoils the window's first byte.
  ASSERT_EQ(index.checkpoints[1].kind, CheckpointKind::DeflateBlock);
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
    const char* text;
  };
  // Byte 55 is the header's last and so the high end of the count; a value there makes the count
  // far larger than the data can hold. In the same way, second + 35 is the last byte of the
  // eight-byte member count that begins at 28, so 0x7f there puts it far past the output.
  const std::vector<Case> cases = {
      {"foreign magic", 0, 'X', "not a quarnel index (its first bytes are not \"QRNLINDX\")"},
      {"a later version", 8, 3, "index version 3 is not one this library reads (it reads 1 and 2)"},
      {"version 0", 8, 0, "index version 0 is not one this library reads (it reads 1 and 2)"},
      {"an unknown compression", 12, 9, "index names an unknown compression 9"},
      {"an unknown flag", 13, 2, "index has flags it cannot have (2)"},
      {"a reserved byte", 14, 1, "index has non-zero reserved bytes"},
      {"a count past the end", 55, 0x10, "index checkpoint count"},
      {"a first checkpoint that is not the start", first, 8,
       "index checkpoint 0 is not the start of the file"},
      {"an unknown kind", second + 16, 7, "index checkpoint 1 has an unknown kind 7"},
      {"a window on a piece start", second + 16, 0, "index checkpoint 1 has a window it cannot have"},
      {"a corrupt window", second + 40, 0xff, "index checkpoint 1's window is corrupt"},
      {"a CRC on a piece start", first + 36, 1, "index checkpoint 0 has member counts it cannot have"},
      {"a member count on a piece start", first + 28, 1,
       "index checkpoint 0 has member counts it cannot have"},
      {"a member count past the output", second + 35, 0x7f,
       "index checkpoint 1 has member counts it cannot have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bad = good;
    bad[c.at] = c.value;
    // The magic and the version fill bytes 0 to 11 and are checked before the CRC, so those cases
    // keep the stale CRC and must still name their own fault. From byte 12 on, the CRC has to
    // match before the field is looked at.
    if (c.at >= 12) {
      bad = recrc(bad);
    }
    Result<CompressedIndex> got = deserialize_index(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind(c.text, 0), 0U) << got.error().message();
  }
  // Gives the third checkpoint the second's position in the file. Equal positions are refused as
  // well as falling ones: the order must be strictly rising.
  std::vector<std::uint8_t> unordered = good;
  std::memcpy(unordered.data() + third, unordered.data() + second, 8);  // the same bit twice
  EXPECT_EQ(deserialize_index(recrc(unordered)).error().message(), "index checkpoint 2 is out of order");
  // A member count of 100 before a window of 32 KiB cannot be.
  std::vector<std::uint8_t> short_member = good;
  const std::uint8_t hundred[8] = {100, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(short_member.data() + second + 28, hundred, 8);
  EXPECT_EQ(deserialize_index(recrc(short_member)).error().message(),
            "index checkpoint 1 has member counts it cannot have");
  std::vector<std::uint8_t> longer = good;
  // The three zero bytes go in before the CRC, not after it, so the last four bytes are still the
  // CRC and the leftover is found by counting.
  longer.insert(longer.end() - 4, 3, 0);
  EXPECT_EQ(deserialize_index(recrc(longer)).error().message(),
            "index has 3 bytes after its last checkpoint");
  std::vector<std::uint8_t> flipped = good;
  // A header field is changed and the CRC is left alone, so the answer must be the general one
  // about the CRC and not one about the field.
  flipped[40] ^= 1;
  EXPECT_EQ(deserialize_index(flipped).error().message(),
            "index CRC does not match: the index is corrupt");
}

TEST(BgzfBlocks, FollowsTheSizesEachBlockStates) {
  const std::string plain = sample_csv(100000, 1);
  const std::string file = bgzf(plain, 30000);
  StringSource source(file);
  Result<std::optional<std::vector<BgzfBlock>>> blocks = find_bgzf_blocks(source);
  // There are two layers: the outer one fails on an error, and the inner one is empty when the
  // file is not made of BGZF blocks. Both must hold before the list can be used.
  ASSERT_TRUE(blocks && blocks.value());
  // About 100000 bytes in blocks of 30000 make three full blocks and one of the remaining 10000 or
  // so, and then comes the empty one.
  ASSERT_EQ(blocks.value()->size(), 5U);  // four of data, the empty last one
  std::uint64_t at = 0;
  for (const BgzfBlock& b : *blocks.value()) {
    // Each block must begin where the one before it ended, and the check after the loop makes the
    // sizes add up to the file. Together they show that no byte is left out or counted twice.
    EXPECT_EQ(b.offset, at);
    at += b.size;
  }
  EXPECT_EQ(at, file.size());
  StringSource plain_gzip(gzip_member(plain));
  // An ordinary gzip file is a successful answer with no list in it, not an error, so a caller can
  // go on to treat it as members.
  EXPECT_FALSE(find_bgzf_blocks(plain_gzip).value().has_value());
}

// What gzip reads after BGZF blocks: zero bytes as padding, which leave the
// blocks to be indexed as blocks, and a member of another kind, which makes
// the file one of members; anything else is refused where the chain breaks.
TEST(BgzfBlocks, ReadWhatFollowsThemAsGzipDoes) {
  const std::string plain = sample_csv(100000, 2);
  const std::string blocks = bgzf(plain, 30000);
  struct Case {
    const char* name;
    std::string file;
    const char* indexed;  // "blocks", "members", or the text of the refusal
  };
  // Kept in a named string because the cases hold bare pointers into it; it must live as long as
  // they do. The position is the end of the good blocks, even in the case where 70000 zeros come
  // before the garbage.
  const std::string not_bgzf =
      "BGZF block at byte " + std::to_string(blocks.size()) + " is not a BGZF block";
  const std::vector<Case> cases = {
      {"zero padding", blocks + std::string(5000, '\0'), "blocks"},
      {"one zero byte", blocks + std::string(1, '\0'), "blocks"},
      {"a gzip member", blocks + gzip_member("tail,1\n"), "members"},
      {"an empty gzip member", blocks + gzip_member(""), "members"},
      {"a member, then zero padding", blocks + gzip_member("tail,1\n") + std::string(64, '\0'),
       "members"},
      {"garbage", blocks + "junk", not_bgzf.c_str()},
      {"zero padding, then garbage", blocks + std::string(70000, '\0') + "x", not_bgzf.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource source(c.file);
    Result<std::optional<std::vector<BgzfBlock>>> found = find_bgzf_blocks(source);
    Result<CompressedIndex> index = build_index(source, Compression::Gzip, kSmallSpacing, 2);
    // The field is turned into a string before comparing, since comparing two character pointers
    // would compare addresses. A text that is neither of the two words is the expected refusal,
    // which both the block finder and the index builder must give in full.
    if (std::string(c.indexed) != "blocks" && std::string(c.indexed) != "members") {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().message(), c.indexed);
      ASSERT_FALSE(index);
      EXPECT_EQ(index.error().message(), c.indexed);
      continue;
    }
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found.value().has_value(), std::string(c.indexed) == "blocks");
    ASSERT_TRUE(index) << index.error().to_string();
    // The index records which way the file was read, and this must agree with what the block
    // finder answered for the same file.
    EXPECT_EQ(index.value().bgzf, std::string(c.indexed) == "blocks");
    // Every byte as a zlib loop over the members (gzip's reading) gives it.
    const std::string expected = testing::gunzip_members(c.file);
    std::unique_ptr<CompressedSource> read = opened(c.file, std::move(index).value());
    ASSERT_EQ(read->len(), expected.size());
    std::string all(expected.size(), '\0');
    ASSERT_EQ(
        read_fully(*read, 0, std::span(reinterpret_cast<std::uint8_t*>(all.data()), all.size())).value(),
        expected.size());
    EXPECT_EQ(all, expected);
  }
}

// What a host's range read of [start, end) gives through `index` over
// `file`: the bytes, or the library's text.
struct Outcome {
  // Folds a refused opening, a refused read and a successful read into one value, so that tests
  // can accept any of them and then judge the bytes or the text.
  bool ok = false;
  std::string bytes_or_text;
  IoErrorKind kind = IoErrorKind::Other;  // of a refusal
};

Outcome checked_read(const std::string& file, const CompressedIndex& index, std::uint64_t start,
                     std::uint64_t end) {
  // The last argument turns on the checked mode, in which a read goes on past its end to compare
  // the stream with the index or the file's own checks. File and index are copied, so each call
  // starts afresh.
  Result<std::unique_ptr<CompressedSource>> source = CompressedSource::open(
      std::make_unique<StringSource>(file), std::make_shared<const CompressedIndex>(index), true);
  if (!source) {
    return {false, source.error().to_string(), source.error().kind()};
  }
  // The end must not lie before the start, or the unsigned difference wraps into a huge size.
  std::string got(end - start, '\0');
  Result<std::uint64_t> n = read_fully(
      *source.value(), start, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
  if (!n) {
    return {false, n.error().to_string(), n.error().kind()};
  }
  // A read that stops early keeps just the bytes it got, so a comparison with the expected range
  // fails instead of matching on filler.
  got.resize(n.value());
  return {true, got};
}

// The same-size change of a gzip file in the middle, which the fingerprint
// does not see: its first and last 4 KiB stay as they were.
std::string flipped_in_the_middle(std::string file) {
  // One bit changes and the length stays the same. The file must be longer than 8 KiB for the
  // change to fall outside both ends; the test that uses the result with a new index asserts this.
  file[file.size() / 2] = static_cast<char>(file[file.size() / 2] ^ 0x10);
  return file;
}

// A file is indexed, changed in the middle and then read through the old index. The opening cannot
// notice, so the read itself must refuse, except where the range is in a part that the change does
// not touch.
TEST(CompressedRead, RefusesBytesTheFileDoesNotVouchFor) {
  const std::string plain = sample_csv(2000000, 21);
  struct Case {
    const char* name;
    std::string file;
  };
  // Stored blocks decode whatever a data byte becomes; at level 6 the flip
  // may or may not break the deflate stream, and either way the read must
  // not give the bytes.
  const std::vector<Case> cases = {
      {"one member, stored blocks", gzip_member(plain, 0)},
      {"one member, level 6", gzip_member(plain, 6)},
      {"two members", gzip_member(plain.substr(0, 700000)) + gzip_member(plain.substr(700000))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CompressedIndex index = built(c.file, Compression::Gzip, kDefaultSpacing);
    const std::string changed = flipped_in_the_middle(c.file);
    // These two comparisons make sure that the change lies outside both ends. Without them, a
    // refusal at opening could pass for the refusal by the read that is wanted here.
    ASSERT_EQ(changed.substr(0, 4096), c.file.substr(0, 4096));
    ASSERT_EQ(changed.substr(changed.size() - 4096), c.file.substr(c.file.size() - 4096));
    // The whole file, as the report had it, and a range ending well before
    // the change: its member's trailer or the next checkpoint is read for it.
    for (const auto& [start, end] : {std::pair<std::uint64_t, std::uint64_t>{0, plain.size()},
                                     {plain.size() / 2, plain.size() / 2 + 1000},
                                     {0, 1000}}) {
      SCOPED_TRACE(start);
      const Outcome got = checked_read(changed, index, start, end);
      // In the file of two members the change falls near output byte 1000000, past the split at
      // 700000, so the range from 0 to 1000 is checked by the first member alone and may succeed.
      // In the other files the change is in the sole member.
      if (got.ok) {
        // Only where the range lies wholly in a member the change is not in.
        EXPECT_TRUE(got.bytes_or_text == plain.substr(start, end - start));
        EXPECT_EQ(start, 0U);
        EXPECT_EQ(end, 1000U);
        EXPECT_EQ(std::string(c.name), "two members");
      } else {
        EXPECT_NE(got.bytes_or_text.find("gzip"), std::string::npos) << got.bytes_or_text;
      }
    }
  }
}

// A CompressedIndex with one field changed, as a forger with the index's
// format in hand would write it: serialize_index computes the CRC anew.
Result<CompressedIndex> forged(const CompressedIndex& index, void (*lie)(CompressedIndex&)) {
  // The lie is told to a copy, so the honest index can serve the next one. Going through the
  // serialized form means that the reader's own checks of the fields get their say first, and may
  // refuse.
  CompressedIndex copy = index;
  lie(copy);
  return deserialize_index(serialize_index(copy));
}

// Each lie is well formed and carries a matching CRC, so it can be found only by comparing the
// index with what the file decodes to. Every range tried must be refused, even where the bytes
// would have come out right.
TEST(CompressedRead, RefusesAForgedIndexWhoseCrcWasFixed) {
  const std::string plain = sample_csv(1500000, 22);
  struct Lie {
    const char* name;
    void (*apply)(CompressedIndex&);
    bool near_checkpoint_3;  // else near the end
  };
  const std::vector<Lie> lies = {
      {"checkpoint 3 one byte later", [](CompressedIndex& ix) { ix.checkpoints[3].out += 1; }, true},
      {"checkpoint 3 one byte earlier", [](CompressedIndex& ix) { ix.checkpoints[3].out -= 1; }, true},
      {"a decompressed size 1000 short", [](CompressedIndex& ix) { ix.decompressed_size -= 1000; },
       false},
  };
  struct File {
    const char* name;
    std::string file;
    Compression form;
  };
  const std::vector<File> files = {
      {"gzip", gzip_member(plain), Compression::Gzip},
      {"BGZF", bgzf(plain), Compression::Gzip},
      {"zstd frames", zstd_frames(plain, 100000), Compression::Zstd},
      {"gzip members", gzip_member(plain.substr(0, 400000)) + gzip_member(plain.substr(400000)),
       Compression::Gzip},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    const CompressedIndex index = built(f.file, f.form);
    // Checkpoint 3 is the one altered, so it must exist and have another after it, which makes it
    // a position in the middle and not the last.
    ASSERT_GE(index.checkpoints.size(), 5U);
    for (const Lie& lie : lies) {
      SCOPED_TRACE(lie.name);
      Result<CompressedIndex> read_in = forged(index, lie.apply);
      if (!read_in) {
        // Refused on the way in: a block checkpoint of a one-member file
        // claims as many member bytes before it as bytes in all.
        EXPECT_EQ(read_in.error().message(), "index checkpoint 3 has member counts it cannot have");
        continue;
      }
      const CompressedIndex& bad = read_in.value();
      std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
      if (lie.near_checkpoint_3) {
        // The place is taken from the honest index. The four ranges cross the checkpoint, follow
        // it, end before it and start exactly on it; with a true position of 1000000 they are
        // 999900 to 1000100, 1000010 to 1000050, 999950 to 999990, and the one byte at 1000000.
        const std::uint64_t at = index.checkpoints[3].out;
        ranges = {{at - 100, at + 100}, {at + 10, at + 50}, {at - 50, at - 10}, {at, at + 1}};
      } else {
        // The end is the claimed one, 1000 bytes short of the truth, so both ranges are proper
        // ones by the index. What must be noticed is that the stream does not stop there.
        const std::uint64_t end = bad.decompressed_size;
        ranges = {{end - 100, end}, {0, end}};
      }
      for (const auto& [start, end] : ranges) {
        SCOPED_TRACE(start);
        const Outcome got = checked_read(f.file, bad, start, end);
        EXPECT_FALSE(got.ok) << "read the bytes "
                             << (got.bytes_or_text == plain.substr(start, end - start) ? "right"
                                                                                       : "wrong");
        EXPECT_NE(got.bytes_or_text.find("the index is not its own"), std::string::npos)
            << got.bytes_or_text.substr(0, 200);
        EXPECT_EQ(got.kind, IoErrorKind::Changed);
      }
      if (!lie.near_checkpoint_3) {
        // A plan need not decode its last range; the read of it finds the
        // lie, so the tail is never silently dropped.
        std::unique_ptr<CompressedSource> source = opened(f.file, bad);
        const std::uint8_t nl = '\n';
        Result<std::vector<ByteRange>> plan =
            plan_partition_boundaries(*source, 4, std::span(&nl, 1), 1 << 20);
        // The plan may succeed or be refused; both are accepted. If it succeeds, its last range
        // ends at the claimed size, so reading that range has to find that the stream goes on.
        if (plan) {
          const ByteRange last = plan.value().back();
          const Outcome got = checked_read(f.file, bad, last.start, last.end);
          EXPECT_FALSE(got.ok);
          EXPECT_EQ(got.bytes_or_text.rfind("the compressed stream goes on past decompressed byte", 0),
                    0U)
              << got.bytes_or_text.substr(0, 200);
        }
      }
    }
  }
}

// Random forgeries with the CRC made good: whatever the reader accepts,
// a read gives the file's bytes or a refusal, never other bytes.
TEST(CompressedRead, NoAcceptedForgeryGivesWrongBytes) {
  const std::string plain = sample_csv(700000, 23);
  const std::vector<std::pair<const char*, std::string>> files = {
      {"gzip", gzip_member(plain, 6, 30000)},
      {"gzip members", gzip_member(plain.substr(0, 300000)) + gzip_member(plain.substr(300000))},
      {"BGZF", bgzf(plain, 20000)},
      {"zstd frames", zstd_frames(plain, 60000)},
  };
  std::mt19937_64 rng(29);
  std::uint64_t accepted = 0;
  std::uint64_t refused_reads = 0;
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    // The first byte is enough to tell the two apart here, since the list holds just gzip files,
    // BGZF included, and zstd ones.
    const Compression form = file[0] == '\x1f' ? Compression::Gzip : Compression::Zstd;
    const CompressedIndex index = built(file, form);
    const std::vector<std::uint8_t> good = serialize_index(index);
    // Where each checkpoint's fixed fields lie.
    std::vector<std::size_t> points;
    // The first checkpoint follows the 56-byte header, and each one after it lies 40 bytes plus
    // the previous window further on. The running offset lives only as long as the loop.
    for (std::size_t at = 56; const Checkpoint& c : index.checkpoints) {
      points.push_back(at);
      at += 40 + c.window.size();
    }
    for (int round = 0; round < 500; ++round) {
      std::vector<std::uint8_t> bad = good;
      // The fixed fields, where lies read as numbers, and now and then any
      // byte (a window, mostly).
      for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) {
        // Of eight picks, three take a header byte from 12 to 55, four a fixed field of some
        // checkpoint, and one any byte from 12 up to the last before the CRC. Magic and version
        // are left alone, since a change there would mostly be refused at once.
        const std::uint64_t pick = rng() % 8;
        const std::size_t at = pick < 3   ? 12 + rng() % 44
                               : pick < 7 ? points[rng() % points.size()] + rng() % 40
                                          : 12 + rng() % (bad.size() - 16);
        // One time in four the byte is replaced, otherwise one bit is flipped. A replacement may
        // equal the old value and two flips may cancel, so now and then the index stays honest;
        // its reads are held to the same rule.
        bad[at] = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() : bad[at] ^ (1U << (rng() % 8)));
      }
      Result<CompressedIndex> lie = deserialize_index(recrc(bad));
      if (!lie) {
        continue;
      }
      ++accepted;
      // This size may itself be forged, to zero or to something enormous. The ranges are therefore
      // cut to it, and none asks for more than 100000 bytes, so a huge claim does not become a
      // huge buffer.
      const std::uint64_t size = lie.value().decompressed_size;
      std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {
          {0, std::min<std::uint64_t>(size, 5000)}};
      for (const Checkpoint& c : lie.value().checkpoints) {
        const std::uint64_t at = std::min(c.out, size);
        ranges.emplace_back(at - std::min<std::uint64_t>(at, 30), std::min(size, at + 30));
      }
      for (int i = 0; i < 3; ++i) {
        // A remainder by zero is undefined, so a claimed size of zero gets an empty range at 0.
        const std::uint64_t start = size == 0 ? 0 : rng() % size;
        ranges.emplace_back(start, std::min(size, start + rng() % 100000));
      }
      ranges.emplace_back(size - std::min<std::uint64_t>(size, 2000), size);
      for (const auto& [start, end] : ranges) {
        const Outcome got = checked_read(file, lie.value(), start, end);
        if (!got.ok) {
          ++refused_reads;
          continue;
        }
        // A read that succeeds may not reach past the real output, whatever size the index claims.
        // This also has to hold before the text is cut at these positions.
        ASSERT_LE(end, plain.size()) << "round " << round;
        // Not ASSERT_EQ: the bytes would fill the screen.
        ASSERT_TRUE(got.bytes_or_text == plain.substr(start, end - start))
            << "round " << round << ", bytes " << start << " to " << end;
      }
    }
  }
  // The loop must reach reads at all: most forgeries of the numbers pass
  // the reader's structural checks.
  EXPECT_GT(accepted, 250U);
  // Four files with 500 rounds each make 2000 forgeries. Both limits keep the test from passing
  // idly: enough must get in, and enough of their reads must be stopped.
  EXPECT_GT(refused_reads, 250U);
  std::cout << accepted << " forgeries read in, " << refused_reads << " of their reads refused\n";
}

// The same bytes as `v2`, in version 1's layout: no member counts.
std::vector<std::uint8_t> as_version_1(const CompressedIndex& index) {
  // Built from the current layout by cutting: the header is kept with its version byte set to 1,
  // and from each checkpoint the 12 bytes at 28 to 39 are dropped, 8 of member count and 4 of
  // member CRC. The result is 12 bytes shorter per checkpoint.
  std::vector<std::uint8_t> v2 = serialize_index(index);
  std::vector<std::uint8_t> v1(v2.begin(), v2.begin() + 56);
  v1[8] = 1;
  std::size_t at = 56;
  for (const Checkpoint& c : index.checkpoints) {
    v1.insert(v1.end(), v2.begin() + static_cast<std::ptrdiff_t>(at),
              v2.begin() + static_cast<std::ptrdiff_t>(at + 28));
    // Steps over the whole fixed part, 40 bytes in the newer layout, although 28 were copied. The
    // window after it is taken over unchanged.
    at += 40;
    v1.insert(v1.end(), v2.begin() + static_cast<std::ptrdiff_t>(at),
              v2.begin() + static_cast<std::ptrdiff_t>(at + c.window.size()));
    at += c.window.size();
  }
  // Makes room for the CRC, which was not copied from the newer layout because it would not match.
  // The zeros are overwritten by the call that follows.
  v1.resize(v1.size() + 4);
  return recrc(v1);
}

TEST(CompressedIndexFormat, ReadsVersion1WithTheMemberEndChecksOnly) {
  const std::string plain = sample_csv(1200000, 24);
  const std::string file = gzip_member(plain, 6, 20000);
  const CompressedIndex index = built(file, Compression::Gzip);
  ASSERT_GE(index.checkpoints.size(), 5U);
  const std::vector<std::uint8_t> old = as_version_1(index);
  Result<CompressedIndex> back = deserialize_index(old);
  ASSERT_TRUE(back) << back.error().to_string();
  // The reader has to note that the counts are absent, not zero. That mark is also what lets the
  // index be written back in the old layout, as the next check asks.
  EXPECT_FALSE(back.value().member_checks);
  EXPECT_EQ(serialize_index(back.value()), old);  // written back as it came
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t start = rng() % plain.size();
    const std::uint64_t end = std::min<std::uint64_t>(plain.size(), start + rng() % 300000);
    const Outcome got = checked_read(file, back.value(), start, end);
    // With an honest index, the missing counts must not cause refusals: reads anywhere in the file
    // succeed and give the right bytes.
    ASSERT_TRUE(got.ok) << got.bytes_or_text;
    EXPECT_TRUE(got.bytes_or_text == plain.substr(start, end - start));
  }
  // A read to the end still meets the member's trailer.
  const Outcome whole = checked_read(flipped_in_the_middle(file), back.value(), 0, plain.size());
  EXPECT_FALSE(whole.ok);
  // But a read in the middle from a block checkpoint has nothing to check.
  const std::uint64_t at = back.value().checkpoints[2].out;
  CompressedIndex lie = back.value();
  // The same lie that a newer index is refused for above. It is made directly on the index in
  // memory, so the format's reader plays no part here.
  lie.checkpoints[2].out += 1;
  // Pins where the checks of version 1 end: the read stops long before the member's trailer and
  // there are no counts to compare, so it succeeds. The bytes themselves are deliberately not
  // compared.
  EXPECT_TRUE(checked_read(file, lie, at + 10, at + 20).ok);
}

}  // namespace
}  // namespace quarnel
