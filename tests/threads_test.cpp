// Concurrent hosts, through the public header and the shared library. Built
// also under ThreadSanitizer (scripts/test.sh), where any unsynchronised
// access inside the library fails the run. Workers never call gtest's
// assertions: each collects its own complaints, checked after the join.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel_core.h"
#include "support/cancel.h"
#include "support/in_child.h"
#include "support/quoted_reference.h"
#include "support/run_together.h"
#include "support/test_files.h"

namespace {

using quarnel::testing::count_open_fds;
using quarnel::testing::TempDir;

struct HandleFree {
  void operator()(CEngineHandle* handle) const { mmap_engine_free(handle); }
};
using Handle = std::unique_ptr<CEngineHandle, HandleFree>;

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::string text_or_null() {
  const char* text = mmap_engine_last_error();
  return text != nullptr ? text : "<null>";
}

std::string records(int count, std::string_view delimiter) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "row " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 13), ',');
    text += delimiter;
  }
  return text;
}

using quarnel::testing::expect_no_complaints;
using quarnel::testing::run_together;

struct Chunk {
  const std::uint8_t* ptr;
  std::uint64_t len;
};

std::vector<Chunk> fetch_all(const CEngineHandle* handle, std::uint64_t count) {
  std::vector<Chunk> chunks;
  for (std::uint64_t i = 0; i < count; ++i) {
    ChunkRef chunk{};
    EXPECT_EQ(mmap_engine_get_chunk(handle, i, &chunk), 0);
    chunks.push_back(Chunk{chunk.ptr, chunk.len});
  }
  return chunks;
}

TEST(Threads, ManyThreadsFetchChunksOfOneHandleAndReadTheirBytes) {
  TempDir dir;
  const std::string contents = records(3000, "\n");
  Handle handle(mmap_engine_open(dir.write("shared.csv", contents).c_str()));
  ASSERT_NE(handle, nullptr) << text_or_null();

  // One delimiter-aware table and one fixed table, each shared by every
  // thread while it stands.
  const std::pair<const char*, std::uint64_t> tables[] = {
      {"partitions", mmap_engine_partition_records(handle.get(), 64, '\n')},
      {"fixed", 0},
  };
  for (const auto& [name, planned] : tables) {
    SCOPED_TRACE(name);
    const std::uint64_t count = planned != 0 ? planned : mmap_engine_scan_fixed(handle.get(), 1000);
    ASSERT_GT(count, 16u);
    const std::vector<Chunk> expected = fetch_all(handle.get(), count);

    const auto complaints = run_together(8, [&](std::size_t t) {
      std::string complaint;
      for (int round = 0; round < 10; ++round) {
        std::string joined;
        for (std::uint64_t k = 0; k < count; ++k) {
          // Each thread walks the table from its own starting point.
          const std::uint64_t i = (k + t * 7) % count;
          ChunkRef chunk{};
          if (mmap_engine_get_chunk(handle.get(), i, &chunk) != 0 ||
              mmap_engine_last_error() != nullptr || chunk.ptr != expected[i].ptr ||
              chunk.len != expected[i].len) {
            complaint += "chunk " + std::to_string(i) + " differs; ";
            continue;
          }
          if (std::memcmp(chunk.ptr, contents.data() + (chunk.ptr - expected[0].ptr), chunk.len) != 0) {
            complaint += "chunk " + std::to_string(i) + " reads other bytes; ";
          }
        }
        ChunkRef past{};
        if (mmap_engine_get_chunk(handle.get(), count + t, &past) != -1 ||
            text_or_null() != "chunk index out of bounds") {
          complaint += "index past the end: " + text_or_null() + "; ";
        }
      }
      return complaint;
    });
    expect_no_complaints(complaints);
  }
}

TEST(Threads, HandlesOfOtherThreadsAreIndependent) {
  // Each thread opens, rescans and frees its own handle of one file while
  // the others do the same and a shared handle is fetched from by all.
  TempDir dir;
  const std::string contents = records(2000, "\r\n");
  const std::string path = dir.write("shared.csv", contents);
  Handle shared(mmap_engine_open(path.c_str()));
  ASSERT_NE(shared, nullptr);
  const std::uint64_t shared_count =
      mmap_engine_scan_chunks_pattern(shared.get(), 512, bytes("\r\n"), 2);
  ASSERT_GT(shared_count, 1u);
  const std::vector<Chunk> shared_chunks = fetch_all(shared.get(), shared_count);
  const int fds_before = count_open_fds();

  const auto complaints = run_together(6, [&](std::size_t t) {
    std::string complaint;
    for (int round = 0; round < 8; ++round) {
      Handle own(mmap_engine_open(path.c_str()));
      if (own == nullptr) {
        return "open: " + text_or_null();
      }
      const std::uint64_t parts = 2 + (t + static_cast<std::size_t>(round)) % 9;
      const std::uint64_t count =
          mmap_engine_partition_records_pattern(own.get(), parts, bytes("\r\n"), 2);
      if (count == 0 || count > parts || mmap_engine_last_error() != nullptr) {
        complaint += "partition: " + text_or_null() + "; ";
        continue;
      }
      std::uint64_t total = 0;
      for (std::uint64_t i = 0; i < count; ++i) {
        ChunkRef chunk{};
        if (mmap_engine_get_chunk(own.get(), i, &chunk) != 0) {
          complaint += "own chunk: " + text_or_null() + "; ";
          break;
        }
        total += chunk.len;
        const std::uint64_t s = (i * 31 + t) % shared_count;
        if (mmap_engine_get_chunk(shared.get(), s, &chunk) != 0 || chunk.ptr != shared_chunks[s].ptr ||
            chunk.len != shared_chunks[s].len) {
          complaint += "shared chunk " + std::to_string(s) + " differs; ";
        }
      }
      if (total != contents.size()) {
        complaint += "own table does not cover the file; ";
      }
      if (mmap_engine_scan_fixed(own.get(), 100 + t) == 0) {
        complaint += "scan_fixed: " + text_or_null() + "; ";
      }
    }
    return complaint;
  });
  expect_no_complaints(complaints);
  EXPECT_EQ(count_open_fds(), fds_before);
}

TEST(Threads, PlansOfOneFileInEveryModeAgreeAcrossThreads) {
  TempDir dir;
  const std::string contents = records(40000, "\r\n");  // about 0.8 MB: several windows
  const std::string path = dir.write("plan.csv", contents);

  // The handle road's in-memory scan gives the answer every plan must match.
  const std::uint64_t kParts[] = {1, 7, 64};
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> expected;
  {
    Handle handle(mmap_engine_open(path.c_str()));
    ASSERT_NE(handle, nullptr);
    for (const std::uint64_t parts : kParts) {
      const std::uint64_t count =
          mmap_engine_partition_records_pattern(handle.get(), parts, bytes("\r\n"), 2);
      ASSERT_GT(count, 0u);
      const std::vector<Chunk> chunks = fetch_all(handle.get(), count);
      auto& ranges = expected.emplace_back();
      for (const Chunk& c : chunks) {
        const auto start = static_cast<std::uint64_t>(c.ptr - chunks[0].ptr);
        ranges.emplace_back(start, start + c.len);
      }
    }
  }
  const int fds_before = count_open_fds();

  const auto complaints = run_together(6, [&](std::size_t t) {
    std::string complaint;
    for (std::size_t round = 0; round < 9; ++round) {
      const auto mode = static_cast<std::int32_t>((t + round) % 3);
      const std::size_t which = (t + round / 3) % std::size(kParts);
      const std::uint64_t window = 65536 * (1 + (t % 3));
      std::vector<ByteRange> out(kParts[which]);
      std::uint64_t count = 0;
      const std::int32_t status = mmap_engine_plan_partition_ranges(
          path.c_str(), kParts[which], bytes("\r\n"), 2, mode, window, out.data(), out.size(), &count);
      if (status != 0 || mmap_engine_last_error() != nullptr) {
        complaint += "mode " + std::to_string(mode) + ": " + text_or_null() + "; ";
        continue;
      }
      out.resize(count);
      std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
      got.reserve(out.size());
      for (const ByteRange& r : out) {
        got.emplace_back(r.start, r.end);
      }
      if (got != expected[which]) {
        complaint += "mode " + std::to_string(mode) + " differs; ";
      }
    }
    return complaint;
  });
  expect_no_complaints(complaints);
  EXPECT_EQ(count_open_fds(), fds_before);
}

TEST(Threads, EachThreadKeepsItsOwnErrorText) {
  // Every thread fails in its own way, then succeeds, over and over, all at
  // once; after each call it must see its own outcome and nothing else.
  TempDir dir;
  const std::string path = dir.write("small.csv", "a\nbb\nccc\ndddd\n");
  const std::string missing = dir.path() + "/missing.csv";
  Handle handle(mmap_engine_open(path.c_str()));
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(mmap_engine_scan_fixed(handle.get(), 4), 4u);

  struct Failure {
    const char* text;
    std::function<bool()> call;  // true when the sentinel came back
    int os_error = 0;            // what mmap_engine_last_os_error must say
  };
  const std::uint8_t nl = '\n';
  const Failure failures[] = {
      {"handle is null", [] { return mmap_engine_scan_chunks(nullptr, 1) == 0; }},
      {"path is null", [] { return mmap_engine_open(nullptr) == nullptr; }},
      {"out_chunk is null", [&] { return mmap_engine_get_chunk(handle.get(), 0, nullptr) == -1; }},
      {"chunk index out of bounds",
       [&] {
         ChunkRef chunk{};
         return mmap_engine_get_chunk(handle.get(), 99, &chunk) == -1;
       }},
      {"delimiter_len must be > 0",
       [&] { return mmap_engine_scan_chunks_pattern(handle.get(), 1, &nl, 0) == 0; }},
      {"failed to open or map file", [&] { return mmap_engine_open(missing.c_str()) == nullptr; },
       ENOENT},
      {"range planning failed: No such file or directory (os error 2)",
       [&] {
         std::uint64_t count = 0;
         return mmap_engine_plan_partition_ranges(missing.c_str(), 2, &nl, 1, MMAP_ENGINE_SOURCE_PREAD,
                                                  0, nullptr, 0, &count) == -1;
       },
       ENOENT},
      {"range planning failed: window_bytes must be at least 64 KiB",
       [&] {
         std::uint64_t count = 0;
         return mmap_engine_plan_partition_ranges(path.c_str(), 2, &nl, 1, MMAP_ENGINE_SOURCE_WINDOWED,
                                                  4096, nullptr, 0, &count) == -1;
       }},
  };
  const std::size_t kThreads = std::size(failures);

  const auto complaints = run_together(kThreads, [&](std::size_t t) {
    std::string complaint;
    const Failure& mine = failures[t];
    const char* address = nullptr;
    for (int round = 0; round < 200; ++round) {
      if (!mine.call()) {
        complaint += "no sentinel; ";
      }
      const char* text = mmap_engine_last_error();
      if (text == nullptr || std::strcmp(text, mine.text) != 0) {
        complaint += "after failing: " + text_or_null() + "; ";
      }
      if (mmap_engine_last_os_error() != mine.os_error) {
        complaint += "os error " + std::to_string(mmap_engine_last_os_error()) + "; ";
      }
      // The text lives at one address for the life of the thread.
      if (address == nullptr) {
        address = text;
      } else if (text != address) {
        complaint += "the text moved; ";
      }
      std::this_thread::yield();
      if (mmap_engine_last_error() != text || std::strcmp(text, mine.text) != 0) {
        complaint += "another thread's call changed this thread's text: " + text_or_null() + "; ";
      }
      // A success on this thread empties only this thread's text.
      ChunkRef chunk{};
      std::uint64_t count = 0;
      const bool ok = round % 2 == 0 ? mmap_engine_get_chunk(handle.get(), t % 4, &chunk) == 0
                                     : mmap_engine_plan_partition_ranges(
                                           path.c_str(), 2, &nl, 1, static_cast<std::int32_t>(t % 3),
                                           65536, nullptr, 0, &count) == -2;
      if (!ok || mmap_engine_last_error() != nullptr || mmap_engine_last_os_error() != 0) {
        complaint += "after succeeding: " + text_or_null() + "; ";
      }
      if (complaint.size() > 1000) {
        break;
      }
    }
    return complaint;
  });
  expect_no_complaints(complaints);
}

// A host thread cancelled while it is inside the library (here at the first
// cancellation point of every road, the open) must unwind through it as
// through any code: the thread ends, nothing it opened stays open, and the
// process and the library carry on.
TEST(Threads, CancellationInsideAnExportUnwindsAndLeavesNothingOpen) {
  TempDir dir;
  const std::string contents = records(2000, "\n");
  const std::string path = dir.write("cancelled.csv", contents);
  const std::uint8_t nl = '\n';
  const struct {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"open", [&] { mmap_engine_free(mmap_engine_open(path.c_str())); }},
      {"plan, mmap",
       [&] {
         std::uint64_t count = 0;
         mmap_engine_plan_partition_ranges(path.c_str(), 8, &nl, 1, MMAP_ENGINE_SOURCE_MMAP, 0, nullptr,
                                           0, &count);
       }},
      {"plan, windowed",
       [&] {
         std::uint64_t count = 0;
         mmap_engine_plan_partition_ranges(path.c_str(), 8, &nl, 1, MMAP_ENGINE_SOURCE_WINDOWED, 65536,
                                           nullptr, 0, &count);
       }},
      {"plan, pread",
       [&] {
         std::uint64_t count = 0;
         mmap_engine_plan_partition_ranges(path.c_str(), 8, &nl, 1, MMAP_ENGINE_SOURCE_PREAD, 0, nullptr,
                                           0, &count);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fds = count_open_fds();
    const quarnel::testing::CancelOutcome got = quarnel::testing::run_cancelled(c.call, true);
    ASSERT_EQ(got.error, "");
    EXPECT_TRUE(got.cancelled);
    EXPECT_FALSE(got.returned) << "the open should have acted on the cancellation";
    EXPECT_EQ(count_open_fds(), fds);
  }
  std::uint64_t count = 0;
  EXPECT_EQ(mmap_engine_plan_partition_ranges(path.c_str(), 8, &nl, 1, MMAP_ENGINE_SOURCE_PREAD, 0,
                                              nullptr, 0, &count),
            -2);
  EXPECT_EQ(count, 8u);
}

// A host cancels its thread, from another one, while that thread is inside a
// quote-aware call that counts with threads of its own: at moments spread
// over the call, on the handle road and the path road in every mode. The
// thread must end by the cancellation and the process carry on; nothing the
// call opened stays open, and a call that came back first has its whole
// answer. Each road runs in a child, which a regression aborts.
TEST(Threads, HostCancellingAThreadedQuotedCallAtAnyMomentEndsOnlyThatThread) {
  TempDir dir;
  std::mt19937_64 rng(15);
  // Beyond two of the smallest counting parts (4 MiB): two threads count.
  const std::string contents = quarnel::testing::csv_like(rng, std::size_t{9} << 20, "\n", '"', 0.0);
  const std::string path = dir.write("quoted.csv", contents);
  const quarnel::testing::QuotedRanges expected =
      quarnel::testing::reference_quoted_partitions(contents, 8, "\n", '"');
  const std::uint8_t nl = '\n';
  const struct {
    const char* name;
    std::int32_t mode;  // -1: the handle road
  } roads[] = {{"handle", -1},
               {"path, mmap", MMAP_ENGINE_SOURCE_MMAP},
               {"path, windowed", MMAP_ENGINE_SOURCE_WINDOWED},
               {"path, pread", MMAP_ENGINE_SOURCE_PREAD}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    quarnel::testing::in_child([&] {
      Handle handle(road.mode < 0 ? mmap_engine_open(path.c_str()) : nullptr);
      quarnel::testing::QuotedRanges got;
      auto call = [&] {
        got.clear();
        if (road.mode < 0) {
          const std::uint64_t count =
              mmap_engine_partition_records_quoted(handle.get(), 8, &nl, 1, '"', 4);
          const std::vector<Chunk> chunks = fetch_all(handle.get(), count);
          for (const Chunk& c : chunks) {
            const auto start = static_cast<std::uint64_t>(c.ptr - chunks[0].ptr);
            got.emplace_back(start, start + c.len);
          }
          return;
        }
        std::vector<ByteRange> out(8);
        std::uint64_t count = 0;
        if (mmap_engine_plan_partition_ranges_quoted(path.c_str(), 8, &nl, 1, '"', road.mode, 1 << 20, 4,
                                                     out.data(), out.size(), &count) == 0) {
          for (std::uint64_t i = 0; i < count; ++i) {
            got.emplace_back(out[i].start, out[i].end);
          }
        }
      };
      // How long one call takes here, to spread the moments over.
      const auto began = std::chrono::steady_clock::now();
      call();
      const auto took = std::chrono::steady_clock::now() - began;
      ASSERT_EQ(got, expected) << text_or_null();
      const int fds = count_open_fds();
      for (int step = 0; step <= 12; ++step) {
        SCOPED_TRACE(::testing::Message() << "cancelled after " << step << "/10 of a call");
        const quarnel::testing::CancelOutcome outcome =
            quarnel::testing::run_cancelled_after(call, took * step / 10);
        ASSERT_EQ(outcome.error, "");
        EXPECT_TRUE(outcome.cancelled);
        if (outcome.returned) {
          EXPECT_EQ(got, expected);
        }
        EXPECT_EQ(count_open_fds(), fds);
      }
    });
  }
}

}  // namespace
