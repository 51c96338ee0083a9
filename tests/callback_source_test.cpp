/*
 * Checks plans and reads made through a host's read callback against results computed directly
 * from the same bytes in memory. Host keeps the bytes, answers in the chosen manner and logs what
 * it was asked, while sample() generates repeatable records to plan over. A test fills in the
 * Host, takes a CallbackSource from it, runs a planner or read_at, then compares the ranges, the
 * logged reads or the error text. The source points back at its Host, so the Host has to outlive
 * it.
 */
#include "source/callback_source.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/scanner.h"
#include "source/planner.h"
#include "support/string_source.h"

namespace quarnel {
namespace {

using testing::bytes;
using testing::pairs;
constexpr std::uint64_t kMiB = 1048576;

using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// How a host answers: every byte asked for, a few at a time, or wrongly.
enum class Answer { kWhole, kOneByte, kUneven, kTooMany, kNothing, kStatus };

// A host's object in memory, answering reads as `answer` says and recording
// each read. The record is locked: reads may come from several threads.
struct Host {
  std::string data;
  Answer answer = Answer::kWhole;
  std::int32_t status = 0;
  // Mutable, like the log and the counter, because read() sees the host as const. The lock does
  // not cover data, answer and status, so those must be set before reading starts.
  mutable std::mutex lock;
  mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;  // offset, length asked
  mutable std::uint64_t calls = 0;

  static std::int32_t read(void* context, std::uint64_t offset, std::uint64_t length,
                           std::uint8_t* buffer, std::uint64_t* bytes_read) {
    const auto& host = *static_cast<const Host*>(context);
    std::uint64_t call = 0;
    {
      // Logging and numbering happen under one lock, so entry `call` of reads is this very read.
      // The copying below runs outside the lock.
      std::lock_guard<std::mutex> hold(host.lock);
      host.reads.emplace_back(offset, length);
      call = host.calls++;
    }
    // A failing answer leaves both the buffer and *bytes_read untouched.
    if (host.answer == Answer::kStatus) {
      return host.status;
    }
    if (host.answer == Answer::kNothing) {
      *bytes_read = 0;
      return 0;
    }
    // The subtraction is unsigned, so offset must not exceed the size or n would wrap to a huge
    // count.
    std::uint64_t n = std::min<std::uint64_t>(length, host.data.size() - offset);
    if (host.answer == Answer::kOneByte) {
      n = std::min<std::uint64_t>(n, 1);
    } else if (host.answer == Answer::kUneven) {
      // Gives 1 to 97 bytes, never 0, so a caller asking again always advances. At offset 10 on
      // call 3, (70 + 3) % 97 + 1 allows 74 bytes.
      n = std::min<std::uint64_t>(n, 1 + (offset * 7 + call) % 97);
    }
    // Copies n bytes even for kTooMany, where only the reported count is too large, so the buffer
    // is not overrun.
    std::memcpy(buffer, host.data.data() + offset, n);
    *bytes_read = host.answer == Answer::kTooMany ? length + 1 : n;
    return 0;
  }

  // The size is taken at this call, so data must be complete beforehand.
  CallbackSource source() { return {data.size(), &Host::read, this}; }
};

// Records of uneven length, some quoted with the delimiter inside the quotes.
std::string sample(std::size_t records, std::string_view delimiter, unsigned seed) {
  std::mt19937 random(seed);
  std::string out;
  for (std::size_t i = 0; i < records; ++i) {
    out += "r" + std::to_string(i) + std::string(random() % 300, 'x');
    if (random() % 5 == 0) {
      out += "\"in quotes ";
      out += delimiter;
      out += " still\"";
    }
    out += delimiter;
  }
  return out + "tail";
}

TEST(CallbackSource, PlansAsTheInMemoryScanForEveryWayOfAnswering) {
  struct Case {
    const char* name;
    std::string delimiter;
    std::uint64_t partitions;
    Answer answer;
  };
  const Case cases[] = {
      {"newline, whole answers", "\n", 16, Answer::kWhole},
      {"newline, one byte per answer", "\n", 16, Answer::kOneByte},
      {"newline, uneven answers", "\n", 64, Answer::kUneven},
      {"byte string, whole answers", "\r\n--\r\n", 16, Answer::kWhole},
      {"byte string, one byte per answer", "\r\n--\r\n", 7, Answer::kOneByte},
      {"more partitions than bytes", "\n", 1 << 20, Answer::kUneven},
      {"one partition", "\n", 1, Answer::kOneByte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    // 40 records come to under 13,000 bytes, far fewer than the 1 << 20 partitions of that case.
    host.data = sample(c.partitions > 1000 ? 40 : 2000, c.delimiter, 3);
    host.answer = c.answer;
    const auto expected =
        find_partition_boundaries_pattern(bytes(host.data), c.partitions, bytes(c.delimiter));
    const CallbackSource source = host.source();
    auto planned = plan_partition_boundaries(source, c.partitions, bytes(c.delimiter), kMiB);
    ASSERT_TRUE(planned.ok()) << planned.error().to_string();
    EXPECT_EQ(pairs(planned.value()), pairs(expected));
    // Staying within the size is also what keeps the subtraction in Host::read from wrapping.
    for (const auto& [offset, length] : host.reads) {
      EXPECT_LE(offset + length, host.data.size()) << "asked past the size at " << offset;
    }
  }
}

TEST(CallbackSource, QuoteParityPlansMatchTheInMemoryCountOnAnyNumberOfThreads) {
  for (const Answer answer : {Answer::kWhole, Answer::kUneven}) {
    for (const std::uint64_t threads : {0, 1, 4}) {
      SCOPED_TRACE(::testing::Message()
                   << "answer " << static_cast<int>(answer) << ", threads " << threads);
      // A fresh host restarts the call count. With several threads the order of calls can differ
      // between runs, and so can the uneven lengths, yet the plan has to stay the same.
      Host host;
      host.data = sample(3000, "\n", 9);
      host.answer = answer;
      const auto expected = find_quoted_partitions(bytes(host.data), 24, bytes("\n"), '"', 1, 1);
      const CallbackSource source = host.source();
      auto planned = plan_quoted_partitions(source, 24, bytes("\n"), '"', threads, kMiB, 4096);
      ASSERT_TRUE(planned.ok()) << planned.error().to_string();
      EXPECT_EQ(pairs(planned.value()), pairs(expected));
    }
  }
}

TEST(CallbackSource, AShortAnswerIsAskedAgainFromWhereItStopped) {
  Host host;
  host.data = "0123456789";
  host.answer = Answer::kOneByte;
  const CallbackSource source = host.source();
  // The 0xEE filler shows whether bytes beyond the seven available were touched.
  std::vector<std::uint8_t> buf(16, 0xEE);
  auto got = source.read_at(3, buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), 7u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 7), "3456789");
  EXPECT_EQ(buf[7], 0xEE) << "written past what was read";
  // The 16-byte request is cut to the 7 bytes left after offset 3. Each one-byte answer then moves
  // the offset up and the length down by one, so their sum stays 10.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> asked{{3, 7}, {4, 6}, {5, 5}, {6, 4},
                                                                   {7, 3}, {8, 2}, {9, 1}};
  EXPECT_EQ(host.reads, asked);
}

TEST(CallbackSource, ReadsAtOrPastTheSizeAndEmptyBuffersAskNothing) {
  Host host;
  host.data = "abc";
  const CallbackSource source = host.source();
  std::vector<std::uint8_t> buf(4);
  EXPECT_EQ(source.read_at(3, buf).value(), 0u);
  // Offset 99 must be settled before the callback runs, since 3 - 99 would wrap there.
  EXPECT_EQ(source.read_at(99, buf).value(), 0u);
  EXPECT_EQ(source.read_at(0, std::span<std::uint8_t>()).value(), 0u);
  EXPECT_TRUE(host.reads.empty());
}

// Covers failures that must surface as errors, including zero bytes before the size, which is not
// taken as the end of the data.
TEST(CallbackSource, WrongAnswersEndThePlanWithTheirText) {
  struct Case {
    const char* name;
    Answer answer;
    std::int32_t status;
    const char* text;
  };
  // The first read of a plan of 2 over 10 bytes of "abcdefghij": the byte
  // just before the target 5.
  const Case cases[] = {
      {"a status", Answer::kStatus, 42,
       "read callback failed with status 42 reading 1 bytes at offset 4"},
      {"a negative status", Answer::kStatus, -7,
       "read callback failed with status -7 reading 1 bytes at offset 4"},
      {"more than asked", Answer::kTooMany, 0,
       "read callback reported 2 bytes for a read of 1 bytes at offset 4"},
      {"nothing before the size", Answer::kNothing, 0,
       "read callback returned no bytes at offset 4, before the size 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    host.data = "abcdefghij";
    host.answer = c.answer;
    host.status = c.status;
    const CallbackSource source = host.source();
    auto planned = plan_partition_boundaries(source, 2, bytes("\n"), kMiB);
    ASSERT_FALSE(planned.ok());
    EXPECT_EQ(planned.error().to_string(), c.text);
    // The host's status appears in the text only and is not passed off as an operating system
    // error code.
    EXPECT_EQ(planned.error().os_code(), 0);
    EXPECT_EQ(host.reads.size(), 1u) << "asked again after a failure";
  }
}

}  // namespace
}  // namespace quarnel
