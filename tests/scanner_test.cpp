// Searches and boundary scans, checked against small tables and against plain
// byte-by-byte references over random spans at every start alignment.

#include "scanner/scanner.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/internal_error.h"
#include "scanner/partition_rule.h"

namespace quarnel {
namespace {

// Holds the product length * j in naive_partitions, which can pass 64 bits. The __extension__
// prefix keeps GCC and Clang from warning about the non-standard type in pedantic builds.
__extension__ typedef unsigned __int128 u128;

// Serves as the extreme chunk size, request and length. Adding a position to it in 64 bits would
// wrap around, so it shows up code that computes start + size without care.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Bytes = std::vector<std::uint8_t>;

// Borrows the characters without copying them, so the viewed storage must outlive the returned
// span. String literals do; a temporary std::string would not.
ByteSpan as_span(std::string_view s) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Copies the bytes. A view made from a plain literal stops at its first NUL, which is why patterns
// holding 0x00 are written as Bytes{...} further down instead of going through here.
Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Turns ranges into plain pairs, which GoogleTest can compare and print as they are and which the
// tables can spell as brace lists.
Ranges pairs(const std::vector<ByteRange>& ranges) {
  Ranges out;
  for (const ByteRange& r : ranges) {
    out.emplace_back(r.start, r.end);
  }
  return out;
}

// A copy of some bytes in a heap block of exactly offset + size bytes whose
// start is 8-aligned, so the copy starts at `offset` mod 8 and AddressSanitizer
// flags any read past its end.
class Placed {
 public:
  // Allocates no slack after the copied bytes, since a rounded-up block would hide a short
  // overread from AddressSanitizer. The offsets only mean something if the block itself starts on
  // an 8-byte boundary, so that is checked here instead of assumed.
  Placed(const Bytes& bytes, std::size_t offset)
      : block_(new std::uint8_t[offset + bytes.size()]), offset_(offset), size_(bytes.size()) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block_.get()) % 8, 0u);
    // An empty vector may return a null data(), and memcpy must not be given a null pointer even
    // for zero bytes.
    if (!bytes.empty()) {
      std::memcpy(block_.get() + offset, bytes.data(), bytes.size());
    }
  }
  // The span points into this object's block. Calls such as Placed(only, offset).span() inside an
  // EXPECT_EQ work because the temporary lives until the whole comparison has been evaluated;
  // storing such a span for later use would leave it dangling.
  ByteSpan span() const { return ByteSpan(block_.get() + offset_, size_); }

 private:
  std::unique_ptr<std::uint8_t[]> block_;
  std::size_t offset_;
  std::size_t size_;
};

// Plain references, one byte at a time, straight from the definitions.

std::optional<std::uint64_t> naive_find(const Bytes& hay, const Bytes& needle, std::uint64_t from = 0) {
  // Without this exit the inner loop would compare nothing and report a match at `from`. An empty
  // needle is defined as not found, as the table for find_pattern_in_slice also expects.
  if (needle.empty()) {
    return std::nullopt;
  }
  // Written as a sum so that a needle longer than the span ends the loop at once; hay.size() -
  // needle.size() would wrap to a huge bound. Callers pass a `from` below hay.size(), so the sum
  // itself stays small.
  for (std::uint64_t i = from; i + needle.size() <= hay.size(); ++i) {
    bool equal = true;
    for (std::uint64_t k = 0; k < needle.size(); ++k) {
      if (hay[i + k] != needle[k]) {
        equal = false;
        break;
      }
    }
    if (equal) {
      return i;
    }
  }
  return std::nullopt;
}

// Each chunk runs to just after the first delimiter that begins at least s
// bytes past the chunk's start, or to the end.
Ranges naive_chunks(const Bytes& hay, std::uint64_t chunk_size, const Bytes& delimiter) {
  Ranges out;
  const std::uint64_t length = hay.size();
  // Sizes 0 and 1 behave alike. With s left at 0, a span opening with a delimiter would be cut
  // right after it, while with 1 that delimiter lies before the first target and is passed over.
  const std::uint64_t s = std::max<std::uint64_t>(chunk_size, 1);
  std::uint64_t start = 0;
  while (start < length) {
    std::uint64_t end = length;
    // Compares against the bytes left instead of testing start + s < length, because s may be
    // 2^64-1 and the sum would wrap. For "ab\r\ncd\r\nef" and s = 3 the search starts at 3, misses
    // the CR at 2, finds the pair at 6 and ends the chunk at 8; then 3 < 2 fails and the last
    // chunk is 8 to 10.
    if (s < length - start) {
      if (auto p = naive_find(hay, delimiter, start + s)) {
        end = *p + delimiter.size();
      }
    }
    out.emplace_back(start, end);
    start = end;
  }
  return out;
}

// Targets at floor(length * j / count); a target right after a delimiter
// stays, any other moves to just after the next delimiter beginning at or
// after it; targets already passed are dropped.
Ranges naive_partitions(const Bytes& hay, std::uint64_t requested, const Bytes& delimiter) {
  Ranges out;
  const std::uint64_t length = hay.size();
  if (length == 0 || requested == 0) {
    return out;
  }
  // Capping the count at the length keeps neighbouring targets at least one byte apart and puts
  // each of them between 1 and length - 1, so a huge request costs no more than one pass per byte.
  const std::uint64_t count = std::min(requested, length);
  const std::uint64_t m = delimiter.size();
  std::uint64_t prev = 0;
  for (std::uint64_t j = 1; j < count; ++j) {
    const auto t = static_cast<std::uint64_t>(u128{length} * j / count);
    // An earlier target may have moved past this one. For "aaaa\nbbbb\n" and 4 parts the targets
    // are 2, 5 and 7: target 2 moves to 5, target 5 is then dropped, and target 7 moves to 10.
    // Keeping target 5 would emit an empty range.
    if (t <= prev) {
      continue;
    }
    std::uint64_t boundary = t;
    // naive_find returns the first match at or after t - m, so comparing the result with t - m
    // asks whether a delimiter sits exactly there. The t >= m test has to come first, as t - m
    // would otherwise wrap below zero.
    const bool ends_at_target = t >= m && naive_find(hay, delimiter, t - m) == t - m;
    if (!ends_at_target) {
      const auto p = naive_find(hay, delimiter, t);
      // The first target with no delimiter at or after it ends the whole scan, and the bytes left
      // form the last range. Later targets are not looked at, even one right after a delimiter
      // that began before t: "\r\nxx" in 3 parts has targets 1 and 2, and the miss at 1 gives the
      // single range 0 to 4.
      if (!p) {
        break;
      }
      boundary = *p + m;
    }
    out.emplace_back(prev, boundary);
    prev = boundary;
  }
  // When the last boundary is the length itself, as with a span that ends in a delimiter, there is
  // nothing left and an empty closing range must not be added.
  if (prev < length) {
    out.emplace_back(prev, length);
  }
  return out;
}

// Pins both the exception type and its exact text, so rewording the message breaks these tests. A
// call that returns normally reaches ADD_FAILURE; an exception of another type is not caught here
// and GoogleTest reports it as a failure of the running test.
template <class F>
void expect_empty_delimiter_failure(F&& call) {
  try {
    call();
    ADD_FAILURE() << "expected InternalError";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "delimiter must not be empty");
  }
}

// ---------------------------------------------------------------------------
// Byte and pattern search

TEST(FindPatternInSlice, FindsTheLowestOccurrenceInTable) {
  struct Case {
    const char* name;
    std::string_view span;
    std::string_view pattern;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"ca in abcabc", "abcabc", "ca", 2},
      {"abc in abcabc", "abcabc", "abc", 0},
      {"one byte c in abcabc", "abcabc", "c", 2},
      {"failed candidate resumes one byte later", "aab", "ab", 1},
      {"overlapping aa in aaa", "aaa", "aa", 0},
      {"ba in abab", "abab", "ba", 1},
      {"aaaab after nine a", "aaaaaaaaab", "aaaab", 5},
      {"abab in aabababab", "aabababab", "abab", 1},
      {"aab in aaaab", "aaaab", "aab", 2},
      {"empty pattern", "abc", "", std::nullopt},
      {"pattern longer than span", "ab", "abc", std::nullopt},
      {"pattern as long as span", "abc", "abc", 0},
      {"pattern as long as span, different", "abd", "abc", std::nullopt},
      {"empty span", "", "a", std::nullopt},
      {"empty span and pattern", "", "", std::nullopt},
      {"match only in the last position", "xxxxxxxxxxxxxxxxxxab", "ab", 18},
      {"first byte only at the very end", "xxxxxxxxxxxxxxxxxxxa", "ab", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE(offset);
      Placed span(as_bytes(c.span), offset);
      // The offsets of span and pattern add up to 7, an odd number, so the two never share an
      // alignment. A comparison that loads words from both sides cannot count on them lining up.
      Placed pattern(as_bytes(c.pattern), 7 - offset);
      EXPECT_EQ(find_pattern_in_slice(span.span(), pattern.span()), c.expected);
    }
  }
}

TEST(FindByteInSlice, FindsTheMatchAtEveryPositionAndAlignment) {
  // Fillers are the neighbours of the searched byte, the values a faulty
  // "has zero byte" test would confuse with it.
  for (const std::uint8_t byte :
       {std::uint8_t{0x00}, std::uint8_t{0x0A}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
    // The casts wrap at the ends of the range: for 0x00 the fillers are 0xFF, 0x01 and 0x80, and
    // for 0xFF they are 0xFE, 0x00 and 0x7F. None of them equals the searched byte, so a hit
    // before k is a false match.
    const std::uint8_t fillers[] = {static_cast<std::uint8_t>(byte - 1),
                                    static_cast<std::uint8_t>(byte + 1),
                                    static_cast<std::uint8_t>(byte ^ 0x80)};
    // 41 bytes reach the tail after a few single words; 203 run through the
    // unrolled multi-word step as well.
    for (const std::uint64_t length : {std::uint64_t{41}, std::uint64_t{203}}) {
      for (std::uint64_t k = 0; k < length; ++k) {
        Bytes only(length);
        for (std::size_t i = 0; i < only.size(); ++i) {
          only[i] = fillers[i % 3];
        }
        only[k] = byte;
        Bytes many = only;  // later matches must not win
        // Puts the byte at k, k + 3, k + 6 and so on. Several matches then share a word or a
        // multi-word step, and a search that picks the wrong one of them returns a position above
        // k.
        for (std::uint64_t i = k; i < many.size(); i += 3) {
          many[i] = byte;
        }
        for (std::size_t offset = 0; offset < 8; ++offset) {
          SCOPED_TRACE(::testing::Message() << "byte " << int{byte} << " length " << length << " k " << k
                                            << " offset " << offset);
          EXPECT_EQ(find_byte_in_slice(Placed(only, offset).span(), byte), k);
          EXPECT_EQ(find_byte_in_slice(Placed(many, offset).span(), byte), k);
        }
      }
    }
  }
}

TEST(FindByteInSlice, ReportsNotFoundForEveryLengthAndAlignment) {
  // Starting at length 0 covers the empty span, and running to 80 passes through every remainder
  // that is left after whole 8-byte words, at every starting offset.
  for (std::size_t length = 0; length <= 80; ++length) {
    const Bytes bytes(length, 'a');
    for (std::size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE(::testing::Message() << "length " << length << " offset " << offset);
      EXPECT_EQ(find_byte_in_slice(Placed(bytes, offset).span(), '\n'), std::nullopt);
    }
  }
}

TEST(FindByteInSlice, NeverMatchesANeighbouringByteValue) {
  struct Case {
    const char* name;
    Bytes span;
    std::uint8_t byte;
    std::optional<std::uint64_t> expected;
  };
  Bytes low_and_high;
  Bytes near_ff;
  // Each filler differs from the byte searched for in a single bit: 0x01 and 0x80 from 0x00, 0xFE
  // and 0x7F from 0xFF. Forty bytes are enough for several whole words at any offset.
  for (int i = 0; i < 40; ++i) {
    low_and_high.push_back(i % 2 == 0 ? 0x01 : 0x80);
    near_ff.push_back(i % 2 == 0 ? 0xFE : 0x7F);
  }
  // In the last row, a test that subtracts 0x01 from every byte of a little-endian word turns the
  // zero at index 2 into 0xFF and borrows from index 3. There 0x01 also becomes 0xFF and gets
  // marked, though it is no match. Taking the lowest mark gives 2; taking any other may name a
  // byte that does not match.
  const Case cases[] = {
      {"0x00 among 0x01 and 0x80", low_and_high, 0x00, std::nullopt},
      {"0x01 after 0x00", {0x00, 0x01}, 0x01, 1},
      {"0xFF among 0xFE and 0x7F", near_ff, 0xFF, std::nullopt},
      {"0x80 among 0x00 and 0x7F",
       {0x00, 0x7F, 0x00, 0x7F, 0x00, 0x7F, 0x00, 0x7F, 0x00, 0x7F},
       0x80,
       std::nullopt},
      // A zero byte of X followed by 0x01 is where a borrow makes a spurious
      // bit above the real match; the lowest bit must still win.
      {"0x01 then 0x00 searching 0x00", {0x02, 0x02, 0x00, 0x01, 0x00, 0x02, 0x02, 0x02}, 0x00, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE(offset);
      EXPECT_EQ(find_byte_in_slice(Placed(c.span, offset).span(), c.byte), c.expected);
    }
  }
}

// Three pages: no access, readable, no access. A span touching either edge of
// the middle page faults on any read outside it.
class GuardedPage {
 public:
  // Reserves all three pages without access and then opens only the middle one, so the guards are
  // certain to be its direct neighbours. ASSERT macros cannot be used in a constructor; a failure
  // leaves base_ null instead, and each test must check ok() first.
  GuardedPage() : page_size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* base = mmap(nullptr, 3 * page_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      return;
    }
    base_ = static_cast<std::uint8_t*>(base);
    if (mprotect(base_ + page_size_, page_size_, PROT_READ | PROT_WRITE) != 0) {
      // Gives the mapping back and clears base_, so that ok() reports the failure and the
      // destructor does not unmap the same pages again.
      munmap(base_, 3 * page_size_);
      base_ = nullptr;
    }
  }
  ~GuardedPage() {
    if (base_ != nullptr) {
      munmap(base_, 3 * page_size_);
    }
  }
  // The object owns its mapping; a copy would unmap the same addresses a second time, possibly
  // after they had been reused.
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  bool ok() const { return base_ != nullptr; }
  // Valid only when ok() is true, since otherwise the address is computed from a null base. The
  // first byte and the last byte of this page both border on inaccessible memory.
  std::uint8_t* page() const { return base_ + page_size_; }
  std::size_t page_size() const { return page_size_; }

 private:
  std::size_t page_size_;
  std::uint8_t* base_ = nullptr;
};

TEST(FindByteInSlice, NeverReadsOutsideASpanBetweenGuardPages) {
  GuardedPage guarded;
  ASSERT_TRUE(guarded.ok());
  std::uint8_t* page = guarded.page();
  const std::size_t size = guarded.page_size();
  // With nothing but 'a' in the page, '\n' and CR LF never occur and the scans have to reach the
  // end of the span. The pattern "aab" matches its first two bytes at nearly every position and
  // fails on the third, which draws comparisons right up to the edge.
  std::memset(page, 'a', size);
  const Bytes cr_lf = as_bytes("\r\n");
  const Bytes aab = as_bytes("aab");
  for (std::size_t length = 0; length <= 80; ++length) {
    SCOPED_TRACE(length);
    // For length 0 this points at the first byte of the upper guard page, so even a single read
    // made before looking at the length faults.
    const ByteSpan at_end(page + size - length, length);
    const ByteSpan at_start(page, length);
    for (const ByteSpan span : {at_end, at_start}) {
      EXPECT_EQ(find_byte_in_slice(span, '\n'), std::nullopt);
      EXPECT_EQ(find_pattern_in_slice(span, cr_lf), std::nullopt);
      EXPECT_EQ(find_pattern_in_slice(span, aab), std::nullopt);
      // A span without a delimiter comes back as one range over everything, and an empty span as
      // no range at all. The partition call below also has to bring a request of 2^64-1 down to
      // the span's length.
      EXPECT_EQ(find_chunk_boundaries(span, 1, '\n').size(), length == 0 ? 0u : 1u);
      EXPECT_EQ(find_partition_boundaries_pattern(span, kMax, cr_lf).size(), length == 0 ? 0u : 1u);
    }
  }
}

// The pattern search three ways (the prepared searcher with its vector filter
// and with its word filter, and the one-call form) against the naive search.
void expect_pattern_search(const Bytes& hay, const Bytes& pattern, std::size_t offset,
                           const std::optional<std::uint64_t>& expected) {
  const Placed placed(hay, offset);
  // Shifting by 3 gives the pattern a different alignment from the span for every offset. `needle`
  // is declared before the searcher and so outlives it, which matters if the searcher keeps a view
  // of the pattern.
  const Placed needle(pattern, (offset + 3) % 8);
  const PatternSearcher searcher(needle.span());
  // A failing ASSERT returns from this helper only, not from the test that called it. Callers
  // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, which stops the test at the first
  // mismatch.
  ASSERT_EQ(searcher.find(placed.span()), expected);
  ASSERT_EQ(searcher.find_with_words(placed.span()), expected);
  ASSERT_EQ(find_pattern_in_slice(placed.span(), needle.span()), expected);
}

Bytes repeat(std::string_view unit, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) {
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

TEST(PatternSearcher, AgreesWithTheNaiveSearchOnEveryShortSpanOverTwoLetters) {
  // Every span over {a, b} up to 11 bytes against every pattern up to 5:
  // each critical cut, period and filter placement a short pattern can have.
  std::vector<Bytes> patterns;
  for (std::size_t len = 1; len <= 5; ++len) {
    // Bit k of the code picks the letter of byte k, so counting up to 2^len spells each word of
    // that length once. Code 2 at length 2 has bit 0 clear and bit 1 set and gives "ab". Lengths 1
    // to 5 make 2 + 4 + 8 + 16 + 32 = 62 patterns.
    for (std::uint32_t code = 0; code < (1u << len); ++code) {
      Bytes p(len);
      for (std::size_t k = 0; k < len; ++k) p[k] = (code >> k & 1) != 0 ? 'b' : 'a';
      patterns.push_back(p);
    }
  }
  for (std::size_t len = 0; len <= 11; ++len) {
    for (std::uint32_t code = 0; code < (1u << len); ++code) {
      Bytes hay(len);
      for (std::size_t k = 0; k < len; ++k) hay[k] = (code >> k & 1) != 0 ? 'b' : 'a';
      for (const Bytes& pattern : patterns) {
        // The alignment is taken from the code instead of a further loop over eight offsets, which
        // would multiply some 250,000 checks by eight. From length 3 on, the spans of one length
        // still cover every offset between them.
        ASSERT_NO_FATAL_FAILURE(expect_pattern_search(hay, pattern, code % 8, naive_find(hay, pattern)))
            << std::string(hay.begin(), hay.end()) << " / "
            << std::string(pattern.begin(), pattern.end());
      }
    }
  }
}

TEST(PatternSearcher, AgreesWithTheNaiveSearchOnAdversarialFamilies) {
  // Spans long enough for many vector steps, built so that a search that
  // compares the whole pattern at each candidate would do quadratic work.
  struct Family {
    const char* name;
    Bytes hay;
    Bytes pattern;
  };
  const Bytes a300 = Bytes(300, 'a');
  // In the first row the pattern of 41 bytes fits at 260 positions of the 300-byte run, and at
  // each one 40 bytes agree before the 'b' fails. That makes over ten thousand comparisons for a
  // search that restarts from scratch. The mirrored and periodic rows put the mismatch at the
  // other end or in the middle.
  const Family families[] = {
      {"a run, a^k b", a300, concat({Bytes(40, 'a'), as_bytes("b")})},
      {"a run, b a^k", a300, concat({as_bytes("b"), Bytes(40, 'a')})},
      {"a run, a^k b a^k", a300, concat({Bytes(20, 'a'), as_bytes("b"), Bytes(20, 'a')})},
      {"a run, a^k found", a300, Bytes(77, 'a')},
      {"a run, longer than half", a300, Bytes(151, 'a')},
      {"a run, as long as the span", a300, Bytes(300, 'a')},
      {"a run ending in b, a^k b", concat({a300, as_bytes("b")}),
       concat({Bytes(200, 'a'), as_bytes("b")})},
      {"a run ending in b, longer than half", concat({a300, as_bytes("b")}),
       concat({Bytes(250, 'a'), as_bytes("b")})},
      {"ab repeated, ab^k c", repeat("ab", 150), concat({repeat("ab", 10), as_bytes("c")})},
      {"ab repeated, found late", concat({repeat("ab", 150), as_bytes("c")}),
       concat({repeat("ab", 10), as_bytes("c")})},
      {"aab repeated, (aab)^k aac", repeat("aab", 100), concat({repeat("aab", 8), as_bytes("aac")})},
      {"aac repeated, caab", repeat("aac", 100), as_bytes("caab")},
      {"aac repeated, found at the end", concat({repeat("aac", 100), as_bytes("aab")}),
       as_bytes("caab")},
      {"ac repeated, bab", repeat("ac", 150), as_bytes("bab")},
      {"aaaac repeated, caaaab", repeat("aaaac", 60), as_bytes("caaaab")},
      {"a run, baaaa", a300, as_bytes("baaaa")},
      {"aab repeated, periodic (aab)^3 a found", concat({repeat("aab", 100), as_bytes("a")}),
       concat({repeat("aab", 3), as_bytes("a")})},
      {"Fibonacci word, its prefix",
       as_bytes("abaababaabaababaababaabaababaabaababaababaabaababaababaabaabab"
                "aabaababaababaabaababaabaababaababaabaababaababaabaababaab"),
       as_bytes("abaababaabaababaababaabaababaab")},
      {"b then a run, a^k", concat({as_bytes("b"), a300}), Bytes(64, 'a')},
      {"delimiter straddles the last vector step",
       concat({Bytes(130, 'x'), as_bytes("\r\n"), Bytes(3, 'x')}), as_bytes("\r\n")},
  };
  for (const Family& family : families) {
    SCOPED_TRACE(family.name);
    // Depends only on the bytes and not on where they are placed, so one slow reference search
    // serves all eight offsets. The tails below need their own, as cutting bytes off the front
    // shifts every position.
    const std::optional<std::uint64_t> expected = naive_find(family.hay, family.pattern);
    for (std::size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE(offset);
      ASSERT_NO_FATAL_FAILURE(expect_pattern_search(family.hay, family.pattern, offset, expected));
    }
    // Every tail of the span too, so each family meets the filter's last
    // step and the byte-by-byte end at every alignment.
    for (std::size_t from = 1; from < family.hay.size(); ++from) {
      const Bytes tail(family.hay.begin() + static_cast<std::ptrdiff_t>(from), family.hay.end());
      ASSERT_NO_FATAL_FAILURE(
          expect_pattern_search(tail, family.pattern, from % 8, naive_find(tail, family.pattern)))
          << "from " << from;
    }
  }
}

TEST(PatternSearcher, FindsAPlantedPatternAtEveryPositionOfALongSpan) {
  // Filler made of the pattern's own bytes, so that near-matches are
  // everywhere; the plant is the only occurrence.
  struct Case {
    const char* name;
    std::string_view filler;
    Bytes pattern;
  };
  const Case cases[] = {
      {"crlf among cr and lf", "\r\r\n\n", as_bytes("\r\n")},
      {"json record end", "}\n{,", as_bytes("},\n{")},
      {"sixteen-byte marker", "--rec-0123456789", as_bytes("--rec-0123456789\n")},
      {"a^9 b in a run", "a", concat({Bytes(9, 'a'), as_bytes("b")})},
      {"periodic abab..c", "ab", concat({repeat("ab", 5), as_bytes("c")})},
  };
  // The seed is fixed and the standard defines this engine's output exactly, so a failing case
  // comes back on the next run.
  std::mt19937_64 rng(0xfeedULL);
  for (const Case& c : cases) {
    for (std::size_t at = 0; at + c.pattern.size() <= 200; ++at) {
      Bytes hay(200);
      for (auto& b : hay) b = static_cast<std::uint8_t>(c.filler[rng() % c.filler.size()]);
      // Break any chance occurrence, then plant.
      for (std::size_t k = 0; k + c.pattern.size() <= hay.size(); ++k) {
        if (std::equal(c.pattern.begin(), c.pattern.end(),
                       hay.begin() + static_cast<std::ptrdiff_t>(k))) {
          hay[k + c.pattern.size() - 1] = 'z';
        }
      }
      std::copy(c.pattern.begin(), c.pattern.end(), hay.begin() + static_cast<std::ptrdiff_t>(at));
      SCOPED_TRACE(::testing::Message() << c.name << " at " << at);
      ASSERT_NO_FATAL_FAILURE(expect_pattern_search(hay, c.pattern, at % 8, naive_find(hay, c.pattern)));
    }
  }
}

TEST(PatternSearcher, NeverReadsOutsideASpanBetweenGuardPages) {
  GuardedPage guarded;
  ASSERT_TRUE(guarded.ok());
  std::uint8_t* page = guarded.page();
  const std::size_t size = guarded.page_size();
  // On a page of 'a's the first four never match, while the run of 90 is found at 0 as soon as the
  // length reaches 90. The two patterns of 71 bytes agree in all but one byte, at the end or at
  // the start, so both directions of comparison come near the page edges.
  const Bytes patterns[] = {as_bytes("\r\n"), as_bytes("ab"), concat({Bytes(70, 'a'), as_bytes("b")}),
                            concat({as_bytes("b"), Bytes(70, 'a')}), Bytes(90, 'a')};
  for (const Bytes& pattern : patterns) {
    // One searcher serves all 301 lengths at both edges, so this also shows that a search leaves
    // nothing behind that changes the next one.
    const PatternSearcher searcher(pattern);
    for (std::size_t length = 0; length <= 300; ++length) {
      SCOPED_TRACE(::testing::Message() << "pattern size " << pattern.size() << " length " << length);
      // All 'a' but a last byte that almost completes the pattern: the
      // search must run to the span's very end on either side.
      std::memset(page, 'a', size);
      const ByteSpan at_end(page + size - length, length);
      const ByteSpan at_start(page, length);
      for (const ByteSpan span : {at_end, at_start}) {
        // naive_find takes a vector, and the copy reads exactly the bytes of the span, so the
        // reference cannot itself touch a guard page.
        const Bytes copy(span.begin(), span.end());
        const std::optional<std::uint64_t> expected = naive_find(copy, pattern);
        ASSERT_EQ(searcher.find(span), expected);
        ASSERT_EQ(searcher.find_with_words(span), expected);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Size-driven chunks

struct ScanCase {
  const char* name;
  std::string_view span;
  std::string_view delimiter;
  std::uint64_t parameter;  // chunk_size or requested_partitions
  Ranges expected;
};

// Both constants are 10 bytes long, and the expected ranges below rest on their layout. Here the
// newlines are at 4 and 9; in kCrLf the pairs start at 2 and 6 and two bytes follow the last one.
// Changing either text means working out the tables again.
constexpr std::string_view kTwoLines = "aaaa\nbbbb\n";
constexpr std::string_view kCrLf = "ab\r\ncd\r\nef";

TEST(FindChunkBoundaries, CutsTheSpansOfTheTable) {
  // The first two rows show the edge of the rule. With size 4 the search starts at 4, right on the
  // newline, and cuts at 5; with size 5 it starts at 5, passes that newline over and finds the
  // next at 9, giving one chunk of 10 bytes.
  const ScanCase cases[] = {
      {"target holds the newline", kTwoLines, "\n", 4, {{0, 5}, {5, 10}}},
      {"newline before the target is passed over", kTwoLines, "\n", 5, {{0, 10}}},
      {"chunk_size 0 counts as 1", kTwoLines, "\n", 0, {{0, 5}, {5, 10}}},
      {"chunk_size 1", kTwoLines, "\n", 1, {{0, 5}, {5, 10}}},
      {"chunk_size above the length", kTwoLines, "\n", 20, {{0, 10}}},
      {"chunk_size 2^64-2", kTwoLines, "\n", kMax - 1, {{0, 10}}},
      {"chunk_size 2^64-1", kTwoLines, "\n", kMax, {{0, 10}}},
      {"no newline at all", "abcdefghij", "\n", 3, {{0, 10}}},
      {"no final newline", "aaaa\nbbbb", "\n", 2, {{0, 5}, {5, 9}}},
      {"newline only at 0 lies before the first target",
       "\naaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "\n",
       1,
       {{0, 41}}},
      {"empty span", "", "\n", 3, {}},
      {"empty span, chunk_size 0", "", "\n", 0, {}},
      {"CR LF, chunk_size 0", kCrLf, "\r\n", 0, {{0, 4}, {4, 8}, {8, 10}}},
      {"CR LF, chunk_size 1", kCrLf, "\r\n", 1, {{0, 4}, {4, 8}, {8, 10}}},
      {"CR LF, chunk_size 2", kCrLf, "\r\n", 2, {{0, 4}, {4, 8}, {8, 10}}},
      {"CR LF, target between CR and LF", kCrLf, "\r\n", 3, {{0, 8}, {8, 10}}},
      {"CR LF, chunk_size 6", kCrLf, "\r\n", 6, {{0, 8}, {8, 10}}},
      {"CR LF, empty span", "", "\r\n", 1, {}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A one-byte delimiter goes through the byte form and the pattern form, and both must give the
    // same ranges. Longer delimiters only fit the pattern form.
    if (c.delimiter.size() == 1) {
      EXPECT_EQ(pairs(find_chunk_boundaries(as_span(c.span), c.parameter,
                                            static_cast<std::uint8_t>(c.delimiter[0]))),
                c.expected);
    }
    EXPECT_EQ(pairs(find_chunk_boundaries_pattern(as_span(c.span), c.parameter, as_span(c.delimiter))),
              c.expected);
  }
}

TEST(FindChunkBoundaries, RefusesAnEmptyDelimiterBeforeLookingAtTheSpan) {
  // An empty span needs no search, so an implementation that returned early for it would miss the
  // bad argument. Throwing here shows that the delimiter is checked first.
  expect_empty_delimiter_failure([] { find_chunk_boundaries_pattern(as_span(""), 1, {}); });
  expect_empty_delimiter_failure(
      [] { find_chunk_boundaries_pattern(as_span(kTwoLines), 0, as_span("")); });
}

TEST(FindChunkBoundaries, NeverReadsTheBytesBeforeATarget) {
  // The span starts on an inaccessible page; a chunk_size of one page puts
  // the first target at the first readable byte.
  GuardedPage guarded;
  ASSERT_TRUE(guarded.ok());
  const std::size_t size = guarded.page_size();
  std::uint8_t* page = guarded.page();
  std::memset(page, 'a', size);
  page[10] = '\n';
  // The lower half of this span is the guard page, so page[0] is at offset `size`. A read of any
  // earlier byte, even the one just before the target, ends the test with a fault.
  const ByteSpan span(page - size, 2 * size);
  // The newline at page[10] has offset size + 10 and closes the first chunk at size + 11. Only
  // size - 11 bytes are left then, fewer than the chunk size, so the rest is one chunk with no
  // further search.
  EXPECT_EQ(pairs(find_chunk_boundaries(span, size, '\n')),
            (Ranges{{0, size + 11}, {size + 11, 2 * size}}));
  // The newline at page[10] stays where it is, so the pair search also has to pass over a lone
  // second byte before it finds CR LF at 11 and cuts at 13.
  page[11] = '\r';
  page[12] = '\n';
  EXPECT_EQ(pairs(find_chunk_boundaries_pattern(span, size, as_span("\r\n"))),
            (Ranges{{0, size + 13}, {size + 13, 2 * size}}));
}

TEST(FindChunkBoundaries, ReservesLittleForATinyChunkSizeOverAFewRecords) {
  // The chunk count is bounded by length / chunk_size, but reserving that up
  // front would ask for one range per byte here: 1 GiB for a 64 MiB span.
  constexpr std::uint64_t kLength = 64ULL << 20;
  Bytes bytes(kLength, 0);
  {
    const auto ranges = find_chunk_boundaries(ByteSpan(bytes), 1, '\n');
    EXPECT_EQ(pairs(ranges), (Ranges{{0, kLength}}));
    EXPECT_LE(ranges.capacity(), 4096u);
  }
  // The last newline is the final byte of the span, so the third chunk ends exactly at kLength and
  // no empty fourth one may follow. Three ranges must still fit within the same small capacity.
  bytes[1000] = '\n';
  bytes[40ULL << 20] = '\n';
  bytes[kLength - 1] = '\n';
  const auto ranges = find_chunk_boundaries_pattern(ByteSpan(bytes), 1, as_span("\n"));
  EXPECT_EQ(pairs(ranges), (Ranges{{0, 1001}, {1001, (40ULL << 20) + 1}, {(40ULL << 20) + 1, kLength}}));
  EXPECT_LE(ranges.capacity(), 4096u);
}

TEST(FindChunkBoundaries, GrowsPastTheReservationForManyChunks) {
  std::string text;
  // 5000 records exceed the 4096 entries that the previous test allows for a few ranges, so the
  // result has to grow while the scan runs, and no range may be lost or changed as it does.
  for (int i = 0; i < 5000; ++i) {
    text += "xa\n";
  }
  Ranges expected;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    expected.emplace_back(3 * i, 3 * i + 3);
  }
  EXPECT_EQ(pairs(find_chunk_boundaries(as_span(text), 1, '\n')), expected);
  // Record i starts at 3i and its "a\n" at 3i + 1, exactly the first target when size 0 counts as
  // 1. A target one byte further on would skip the delimiter and join two records.
  EXPECT_EQ(pairs(find_chunk_boundaries_pattern(as_span(text), 0, as_span("a\n"))), expected);
}

// ---------------------------------------------------------------------------
// Partitions

TEST(FindPartitionBoundaries, CutsTheSpansOfTheTable) {
  // Targets are fixed by the length, not by the previous cut. CR LF with 3 parts has targets 3 and
  // 6: target 3 falls inside the pair at 2, moves to 8 behind the next pair, and target 6 is then
  // already passed. With 5 parts the targets are 2, 4, 6 and 8, which gives the cuts 4 and 8.
  const ScanCase cases[] = {
      {"request 0", kTwoLines, "\n", 0, {}},
      {"request 1", kTwoLines, "\n", 1, {{0, 10}}},
      {"target right after a newline stays", kTwoLines, "\n", 2, {{0, 5}, {5, 10}}},
      {"fewer partitions than requested", kTwoLines, "\n", 3, {{0, 5}, {5, 10}}},
      {"request 4", kTwoLines, "\n", 4, {{0, 5}, {5, 10}}},
      {"request above the length", kTwoLines, "\n", 100, {{0, 5}, {5, 10}}},
      {"request 2^64-1", kTwoLines, "\n", kMax, {{0, 5}, {5, 10}}},
      {"no newline after the first target", "abcdefghij", "\n", 4, {{0, 10}}},
      {"one byte, request 5", "a", "\n", 5, {{0, 1}}},
      {"empty span", "", "\n", 3, {}},
      {"every byte a delimiter, request 2^64-1",
       "\n\n\n\n",
       "\n",
       kMax,
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
      {"CR LF, request 2", kCrLf, "\r\n", 2, {{0, 8}, {8, 10}}},
      {"CR LF, straddled target is not seen", kCrLf, "\r\n", 3, {{0, 8}, {8, 10}}},
      {"CR LF, request 5", kCrLf, "\r\n", 5, {{0, 4}, {4, 8}, {8, 10}}},
      {"CR LF, request 10", kCrLf, "\r\n", 10, {{0, 4}, {4, 8}, {8, 10}}},
      {"CR LF, request 0", kCrLf, "\r\n", 0, {}},
      {"CR LF, empty span", "", "\r\n", 4, {}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.delimiter.size() == 1) {
      EXPECT_EQ(pairs(find_partition_boundaries(as_span(c.span), c.parameter,
                                                static_cast<std::uint8_t>(c.delimiter[0]))),
                c.expected);
    }
    EXPECT_EQ(
        pairs(find_partition_boundaries_pattern(as_span(c.span), c.parameter, as_span(c.delimiter))),
        c.expected);
  }
}

TEST(FindPartitionBoundaries, RefusesAnEmptyDelimiterBeforeLookingAtSpanOrRequest) {
  expect_empty_delimiter_failure([] { find_partition_boundaries_pattern(as_span(""), 3, {}); });
  // A request of 0 would otherwise return an empty list without needing the delimiter, so the
  // check has to come before that exit as well.
  expect_empty_delimiter_failure(
      [] { find_partition_boundaries_pattern(as_span(kTwoLines), 0, as_span("")); });
  expect_empty_delimiter_failure(
      [] { find_partition_boundaries_pattern(as_span(kTwoLines), 2, as_span("")); });
}

TEST(PartitionTarget, IsExactWhereTheProductPassesSixtyFourBits) {
  struct Case {
    const char* name;
    std::uint64_t length;
    std::uint64_t j;
    std::uint64_t count;
    std::uint64_t target;
  };
  // The row "rounds down" multiplies 10^19 by 7, which is past 2^64 (about 1.8 * 10^19); a 64-bit
  // product would wrap and give an unrelated target. "small" is 10 * 3 / 4 = 7.5, cut to 7.
  const Case cases[] = {
      {"small", 10, 3, 4, 7},
      {"last of the largest", kMax, kMax - 1, kMax, kMax - 1},
      {"first of the largest", kMax, 1, kMax, 1},
      {"2^63 in quarters", std::uint64_t{1} << 63, 3, 4, std::uint64_t{3} << 61},
      {"a 1 TiB file in 1024 parts", std::uint64_t{1} << 40, 1023, 1024, std::uint64_t{1023} << 30},
      {"rounds down", 10000000000000000000ULL, 7, 9, 7777777777777777777ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(partition_target(c.length, c.j, c.count), c.target);
  }
}

TEST(FirstTargetAfter, IsTheSmallestTargetIndexPastTheBoundary) {
  std::mt19937_64 rng(9);
  // Tests the answer by its two neighbours instead of a second formula: target j lies past the
  // boundary and target j - 1 does not. As targets never decrease with j, that makes j the
  // smallest. When j reaches count there is no such target to look up, and only the lower
  // neighbour is compared.
  auto check = [](std::uint64_t length, std::uint64_t count, std::uint64_t boundary) {
    const std::uint64_t j = first_target_after(length, count, boundary);
    SCOPED_TRACE(testing::Message() << length << " " << count << " " << boundary << " -> " << j);
    if (j < count) {
      EXPECT_GT(partition_target(length, j, count), boundary);
    }
    if (j > 0 && j - 1 < count) {
      EXPECT_LE(partition_target(length, j - 1, count), boundary);
    }
  };
  for (int i = 0; i < 20000; ++i) {
    // Small lengths, where every boundary can be tried, then full 64-bit ones.
    const std::uint64_t length = i < 10000 ? 1 + rng() % 300 : 1 + rng() % kMax;
    const std::uint64_t count = 1 + rng() % length;
    check(length, count, rng() % length);
  }
  check(kMax, kMax, kMax - 1);
  check(kMax, kMax, 0);
  check(kMax, kMax - 1, kMax - 2);
  check(kMax, 2, kMax / 2);
  // With as many parts as bytes, target j is j itself, so the first one past kMax - 2 is kMax - 1.
  // In the next line the targets of 10 bytes in 4 parts are 2, 5 and 7, and index 1 already lies
  // past 0.
  EXPECT_EQ(first_target_after(kMax, kMax, kMax - 2), kMax - 1);
  EXPECT_EQ(first_target_after(10, 4, 0), 1u);
}

// Record ends given as positions, with steps that answer from them in O(log n),
// so lengths and requests up to 2^64 - 1 cost nothing but the rule's own loop.
struct RecordEnds {
  std::uint64_t length;
  std::uint64_t delimiter_length;
  std::vector<std::uint64_t> starts;  // where each record end begins, sorted
  // Counts the calls of both steps, so a test can bound the work done. It is mutable because the
  // steps are const and are reached through a const reference.
  mutable std::uint64_t steps = 0;

  std::optional<bool> ends_at(std::uint64_t t) const {
    ++steps;
    // The comparison guards the subtraction, which would wrap for a target closer to the start
    // than one delimiter. Both steps here return an optional that holds a value in every case.
    return t >= delimiter_length &&
           std::binary_search(starts.begin(), starts.end(), t - delimiter_length);
  }
  std::optional<std::uint64_t> find_from(std::uint64_t t) const {
    ++steps;
    const auto it = std::lower_bound(starts.begin(), starts.end(), t);
    // Returning the length stands for "no record end from here on". The minimum matters for random
    // starts near the end: with length 10, a start at 9 and a delimiter of 4 bytes, the end would
    // be 13 and is held at 10.
    return it == starts.end() ? length : std::min(length, *it + delimiter_length);
  }
};

// The loop as it was first written: every target visited, those passed over skipped.
Ranges plain_partition_loop(const RecordEnds& ends, std::uint64_t requested) {
  const std::uint64_t length = ends.length;
  if (length == 0 || requested == 0) {
    return {};
  }
  if (requested == 1) {
    return {{0, length}};
  }
  const std::uint64_t count = std::min(requested, length);
  std::vector<std::uint64_t> boundaries;
  std::uint64_t prev = 0;
  for (std::uint64_t j = 1; j < count; ++j) {
    const std::uint64_t t = partition_target(length, j, count);
    if (t <= prev) {
      continue;
    }
    const std::uint64_t b = *ends.ends_at(t) ? t : *ends.find_from(t);
    boundaries.push_back(b);
    // A boundary at the length leaves nothing to cut. It has already been added to the list, which
    // is harmless because ranges_from_boundaries adds no empty range for the total.
    if (b == length) {
      break;
    }
    prev = b;
  }
  return pairs(ranges_from_boundaries(length, boundaries));
}

Ranges rule_scan(const RecordEnds& ends, std::uint64_t requested) {
  // Dereferencing the result relies on both steps having a value for every target, as those of
  // RecordEnds do. The lambdas refer to `ends` only while this call runs, and their calls add to
  // its step count.
  return pairs(*scan_partitions(
      ends.length, requested, [&](std::uint64_t t) { return ends.ends_at(t); },
      [&](std::uint64_t t) { return ends.find_from(t); }));
}

TEST(PartitionRule, MatchesThePlainLoopOnRandomRecordEnds) {
  std::mt19937_64 rng(12);
  for (int i = 0; i < 3000; ++i) {
    RecordEnds ends{1 + rng() % 5000, 1 + rng() % 4, {}};
    // Every third case has at most three records, so many targets find no record end after them;
    // the others have up to 199, where many targets are overtaken by an earlier cut.
    const std::uint64_t records = rng() % (i % 3 == 0 ? 4 : 200);
    for (std::uint64_t r = 0; r < records; ++r) {
      ends.starts.push_back(rng() % ends.length);
    }
    // Both steps use binary search, which gives wrong answers on unsorted positions. Equal or
    // overlapping starts may remain and do no harm.
    std::sort(ends.starts.begin(), ends.starts.end());
    const std::uint64_t requests[] = {
        0, 1, 2, 1 + rng() % 64, 1 + rng() % ends.length, ends.length, ends.length + 1 + rng() % 1000};
    for (const std::uint64_t requested : requests) {
      SCOPED_TRACE(testing::Message()
                   << "case " << i << ", length " << ends.length << ", requested " << requested);
      ASSERT_EQ(rule_scan(ends, requested), plain_partition_loop(ends, requested));
    }
  }
}

// A request of 2^64 - 1 over a length of 2^64 - 1 places a target at every
// byte; visiting each would never finish.
TEST(PartitionRule, LooksOncePerBoundaryWhateverTheRequest) {
  // With length and request equal, target j is byte j. The scan asks about target 1, moves to 7,
  // continues at target 8, moves to 1002, and so on. A rule that stepped through the targets in
  // between would already need about 2^40 rounds to reach the third record end.
  RecordEnds ends{kMax, 2, {5, 1000, std::uint64_t{1} << 40, kMax - 7}};
  const std::uint64_t far = (std::uint64_t{1} << 40) + 2;
  EXPECT_EQ(rule_scan(ends, kMax),
            (Ranges{{0, 7}, {7, 1002}, {1002, far}, {far, kMax - 5}, {kMax - 5, kMax}}));
  // Each boundary costs one look back and at most one forward search.
  EXPECT_LE(ends.steps, 2u * 5);

  // The very first forward search returns the length, so the scan has to stop there with the whole
  // input as one range.
  RecordEnds none{kMax, 1, {}};
  EXPECT_EQ(rule_scan(none, kMax), (Ranges{{0, kMax}}));
}

TEST(RangesFromBoundaries, TurnsBoundaryListsIntoRangeLists) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> boundaries;
    Ranges expected;
  };
  // The third row holds what a scan may hand over: a boundary at 0, the same one twice, and the
  // total. Each would make an empty range if every entry were used, so only an entry past the
  // previous one may cut. The plain loop above relies on this when it adds the length as its last
  // boundary.
  const Case cases[] = {
      {"two inner boundaries", {3, 7}, {{0, 3}, {3, 7}, {7, 10}}},
      {"one inner boundary", {6}, {{0, 6}, {6, 10}}},
      {"leading zero, repeat and total add nothing", {0, 4, 4, 10}, {{0, 4}, {4, 10}}},
      {"empty list", {}, {{0, 10}}},
      {"only the total", {10}, {{0, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pairs(ranges_from_boundaries(10, c.boundaries)), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Differential: every search and scan against the plain references, over
// random spans at every start alignment.

Bytes random_span(std::mt19937_64& rng) {
  // Both limits are included, so empty spans occur too. The standard does not fix how a
  // distribution uses the engine, so different standard libraries may draw different spans from
  // the same seed.
  const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 160)(rng);
  Bytes bytes(length);
  switch (rng() % 4) {
    case 0:  // any byte value
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      break;
    case 1:  // a small alphabet, so delimiters and self-overlapping patterns abound
      // Indexes 0 to 4 leave out the literal's terminating NUL, and listing 'a' twice makes it the
      // most frequent byte, which favours runs and partial matches of "aab".
      for (auto& b : bytes) b = static_cast<std::uint8_t>("aab\n\r"[rng() % 5]);
      break;
    case 2:  // long records
      for (auto& b : bytes) b = rng() % 40 == 0 ? '\n' : 'a';
      break;
    default:  // neighbours of the bytes searched below
      for (auto& b : bytes) b = static_cast<std::uint8_t>("\x00\x01\x80\x7f\xfe\xff\n\x0b"[rng() % 8]);
      break;
  }
  return bytes;
}

TEST(ScannerDifferential, AgreesWithPlainReferencesOnRandomSpans) {
  std::mt19937_64 rng(0x5eed'c0de'2026ULL);
  const Bytes fixed_patterns[] = {as_bytes("aa"),    as_bytes("abab"),  as_bytes("aab"),
                                  as_bytes("\r\n"),  as_bytes("a\n"),   as_bytes("\n"),
                                  Bytes{0x00, 0x01}, Bytes{0xFF, 0xFF}, Bytes{0x80}};
  const std::uint8_t fixed_bytes[] = {'\n', 'a', 0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};

  for (int round = 0; round < 150; ++round) {
    const Bytes hay = random_span(rng);
    const std::uint64_t length = hay.size();

    std::vector<Bytes> patterns(std::begin(fixed_patterns), std::end(fixed_patterns));
    if (length > 0) {  // a piece of the span itself, so it is found at least once
      const std::uint64_t from = rng() % length;
      // The upper limit of length - from keeps the piece inside the span, and the added 1 keeps it
      // from being empty, which the scans refuse as a delimiter.
      const std::uint64_t len = 1 + rng() % std::min<std::uint64_t>(5, length - from);
      const auto first = hay.begin() + static_cast<std::ptrdiff_t>(from);
      patterns.emplace_back(first, first + static_cast<std::ptrdiff_t>(len));
    }
    Bytes random_pattern(2 + rng() % 3);
    for (auto& b : random_pattern) b = static_cast<std::uint8_t>("ab\n"[rng() % 3]);
    patterns.push_back(random_pattern);

    // Each value is used both as a chunk size and as a requested number of partitions. The ones
    // around the length test the last possible target, and the two near 2^64 make careless sums
    // wrap.
    std::vector<std::uint64_t> parameters = {0, 1, 2, 3, length, length + 1, kMax - 1, kMax};
    if (length > 1) {
      parameters.push_back(length - 1);
      parameters.push_back(1 + rng() % length);
      parameters.push_back(1 + rng() % length);
    }

    // The references are slow; work them out once per span.
    struct Expected {
      std::optional<std::uint64_t> found;
      std::vector<Ranges> chunks;      // one per parameter
      std::vector<Ranges> partitions;  // one per parameter
    };
    // Filled in the order of `patterns`, with one entry per parameter inside each. The loops below
    // look results up by the same two indexes, so neither list may change in between.
    std::vector<Expected> expected;
    for (const Bytes& pattern : patterns) {
      Expected e{naive_find(hay, pattern), {}, {}};
      for (const std::uint64_t p : parameters) {
        e.chunks.push_back(naive_chunks(hay, p, pattern));
        e.partitions.push_back(naive_partitions(hay, p, pattern));
      }
      expected.push_back(std::move(e));
    }

    for (std::size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE(::testing::Message()
                   << "round " << round << " length " << length << " offset " << offset);
      const Placed placed(hay, offset);
      const ByteSpan span = placed.span();

      for (const std::uint8_t byte : fixed_bytes) {
        ASSERT_EQ(find_byte_in_slice(span, byte), naive_find(hay, Bytes{byte})) << int{byte};
      }
      for (std::size_t i = 0; i < patterns.size(); ++i) {
        const Bytes& pattern = patterns[i];
        const ByteSpan delimiter(pattern);
        ASSERT_EQ(find_pattern_in_slice(span, delimiter), expected[i].found) << "pattern " << i;
        for (std::size_t k = 0; k < parameters.size(); ++k) {
          const std::uint64_t p = parameters[k];
          // Messages rather than a trace per step: building one each time
          // would dominate the test's run time.
          ASSERT_EQ(pairs(find_chunk_boundaries_pattern(span, p, delimiter)), expected[i].chunks[k])
              << "chunk_size " << p << " pattern " << i;
          ASSERT_EQ(pairs(find_partition_boundaries_pattern(span, p, delimiter)),
                    expected[i].partitions[k])
              << "requested " << p << " pattern " << i;
          // One-byte patterns also run through the byte forms, against the same references, which
          // ties the two forms to each other as well.
          if (pattern.size() == 1) {
            ASSERT_EQ(pairs(find_chunk_boundaries(span, p, pattern[0])), expected[i].chunks[k])
                << "chunk_size " << p << " byte " << int{pattern[0]};
            ASSERT_EQ(pairs(find_partition_boundaries(span, p, pattern[0])), expected[i].partitions[k])
                << "requested " << p << " byte " << int{pattern[0]};
          }
        }
      }
    }
  }
}

TEST(ScannerDifferential, AgreesWhenTheDelimiterSitsAtEveryPosition) {
  // A 41-byte span holding the delimiter once, at k: the prologue, the first
  // and last whole words and the tail all get their turn at every alignment.
  for (const std::string_view delimiter :
       {std::string_view("\n"), std::string_view("\r\n"), std::string_view("aab")}) {
    const Bytes pattern = as_bytes(delimiter);
    for (std::uint64_t k = 0; k + pattern.size() <= 41; ++k) {
      Bytes hay(41, 'a');
      std::copy(pattern.begin(), pattern.end(), hay.begin() + static_cast<std::ptrdiff_t>(k));
      for (std::size_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE(::testing::Message()
                     << "delimiter size " << delimiter.size() << " k " << k << " offset " << offset);
        const Placed placed(hay, offset);
        const ByteSpan span = placed.span();
        // The filler is 'a', so for "aab" the bytes before the plant match its first two letters
        // again and again, but the span's only 'b' is at k + 2 and the sole match is at k.
        ASSERT_EQ(find_pattern_in_slice(span, ByteSpan(pattern)), k);
        // Size k, when at least 1, starts the search right on the delimiter and cuts behind it;
        // size k + 1 starts one byte later, misses it and leaves the span whole. An error of one
        // byte in where the search begins shows up between these two.
        for (const std::uint64_t p :
             {std::uint64_t{0}, std::uint64_t{1}, k, k + 1, std::uint64_t{7}, std::uint64_t{41}, kMax}) {
          ASSERT_EQ(pairs(find_chunk_boundaries_pattern(span, p, ByteSpan(pattern))),
                    naive_chunks(hay, p, pattern));
          ASSERT_EQ(pairs(find_partition_boundaries_pattern(span, p, ByteSpan(pattern))),
                    naive_partitions(hay, p, pattern));
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarnel
