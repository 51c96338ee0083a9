// The deflate decoder, the block finder and the checkpoints of one gzip
// member, against zlib: its deflate writes every input, its inflate is the
// reference for every verdict, and every checkpoint is proved by starting
// zlib there (inflatePrime with the bits of the block's first byte,
// inflateSetDictionary with the window) and comparing the bytes that follow.
// zlib's next_in as a pointer to const.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compressed/gzip/gzip_header.h"
#include "compressed/gzip/gzip_member.h"
#include "deflate/block_finder.h"
#include "deflate/crc32.h"
#include "deflate/deflate_decoder.h"

namespace quarnel::inflate {
namespace {

using Bytes = std::vector<std::uint8_t>;

// zlib's deflate: window_bits -15 writes raw deflate, 31 a gzip member.
// `flush_every` cuts the input with Z_SYNC_FLUSH (an empty stored block each
// time) or, with `full`, Z_FULL_FLUSH.
Bytes zlib_deflate(const Bytes& data, int level, int strategy, int window_bits,
                   std::size_t flush_every = 0, bool full = false) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, strategy), Z_OK);
  Bytes out(deflateBound(&z, data.size()) + 64 +
            (flush_every != 0 ? 16 * (data.size() / flush_every + 1) : 0));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  std::size_t at = 0;
  do {
    const std::size_t n = flush_every != 0 ? std::min(flush_every, data.size() - at) : data.size() - at;
    z.next_in = data.data() + at;
    z.avail_in = static_cast<uInt>(n);
    at += n;
    const int flush = at == data.size() ? Z_FINISH : (full ? Z_FULL_FLUSH : Z_SYNC_FLUSH);
    deflate(&z, flush);
  } while (at < data.size());
  EXPECT_EQ(z.avail_in, 0U);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes gzip_of(const Bytes& data, int level = 6, int strategy = Z_DEFAULT_STRATEGY,
              std::size_t flush_every = 0) {
  return zlib_deflate(data, level, strategy, 31, flush_every);
}

// zlib's verdict on raw deflate data: its output, or the empty optional for
// an error or data that ends before the final block.
std::optional<Bytes> zlib_inflate_raw(const Bytes& raw, std::size_t limit = std::size_t{1} << 26) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = raw.data();
  z.avail_in = static_cast<uInt>(raw.size());
  Bytes out;
  std::uint8_t buf[65536];
  int ret = Z_OK;
  while (ret == Z_OK && out.size() < limit) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    ret = ::inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    if (ret == Z_BUF_ERROR && z.avail_in == 0) {
      break;
    }
  }
  inflateEnd(&z);
  if (ret != Z_STREAM_END) {
    return std::nullopt;
  }
  return out;
}

struct Decoded {
  Bytes bytes;
  std::string error;                                                // empty when the stream ended well
  std::vector<std::pair<std::uint64_t, std::uint64_t>> boundaries;  // bit offset, output offset
  std::uint64_t end_bit = 0;
};

// Our decoder from `start_bit`, sliding a buffer of `room` symbols past the
// window (small rooms cross the slow path, matches cut by a full buffer and
// slides in the middle of blocks).
template <class Sym = std::uint8_t>
Decoded decode(const Bytes& input, std::uint64_t start_bit, std::size_t room = 1 << 16,
               const Bytes& window = {}, std::size_t limit = std::size_t{1} << 26) {
  DeflateDecoder inflater(input, start_bit);
  std::vector<Sym> buf(kWindowSize + room);
  std::copy(window.begin(), window.end(), buf.begin());
  std::size_t pos = window.size();
  std::size_t emitted = pos;
  Decoded d;
  for (;;) {
    const Status s = inflater.run(buf.data(), pos, buf.size());
    if (s == Status::Boundary) {
      d.boundaries.emplace_back(inflater.bit_position(), d.bytes.size() + (pos - emitted));
      continue;
    }
    d.bytes.insert(d.bytes.end(), buf.begin() + static_cast<std::ptrdiff_t>(emitted),
                   buf.begin() + static_cast<std::ptrdiff_t>(pos));
    if (s == Status::Error) {
      d.error = inflater.error();
      return d;
    }
    if (s == Status::StreamEnd) {
      d.end_bit = inflater.bit_position();
      return d;
    }
    if (d.bytes.size() > limit) {
      d.error = "over the limit";
      return d;
    }
    std::copy(buf.end() - kWindowSize, buf.end(), buf.begin());
    pos = emitted = kWindowSize;
  }
}

// zlib started at a block header `bit` bits into `raw` with `window` before
// it: the next `n` bytes it produces (fewer at the stream's end).
Bytes zlib_from(const Bytes& raw, std::uint64_t bit, const Bytes& window, std::size_t n) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::size_t byte = bit / 8;
  if (bit % 8 != 0) {
    const int have = static_cast<int>(8 - bit % 8);
    EXPECT_EQ(inflatePrime(&z, have, raw[byte] >> (bit % 8)), Z_OK);
    ++byte;
  }
  if (!window.empty()) {
    EXPECT_EQ(inflateSetDictionary(&z, window.data(), static_cast<uInt>(window.size())), Z_OK);
  }
  z.next_in = raw.data() + byte;
  z.avail_in = static_cast<uInt>(raw.size() - byte);
  Bytes out(n);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(n);
  const int ret = ::inflate(&z, Z_NO_FLUSH);
  EXPECT_TRUE(ret == Z_OK || ret == Z_STREAM_END || (ret == Z_BUF_ERROR && z.avail_out == 0)) << ret;
  out.resize(n - z.avail_out);
  inflateEnd(&z);
  return out;
}

// Inputs of the kinds deflate treats differently.
Bytes text(std::size_t n, std::uint32_t seed) {
  static const char* const kWords[] = {"lorem",       "ipsum",      "dolor",      "sit", "amet",
                                       "consectetur", "adipiscing", "elit",       "sed", "do",
                                       "eiusmod",     "tempor",     "incididunt", "ut",  "labore"};
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const std::string w = kWords[rng() % 15];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(rng() % 9 == 0 ? '\n' : ' ');
  }
  out.resize(n);
  return out;
}

Bytes csv(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  for (std::uint64_t row = 1; out.size() < n; ++row) {
    const std::string line = std::to_string(row) + ",customer-" + std::to_string(rng() % 100000) + "," +
                             std::to_string(rng() % 10000) + "." + std::to_string(rng() % 100) +
                             ",\"note " + std::to_string(rng() % 7) + "\"\n";
    out.insert(out.end(), line.begin(), line.end());
  }
  out.resize(n);
  return out;
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(rng());
  }
  return out;
}

Bytes repeated(std::size_t n, const std::string& unit) {
  Bytes out;
  while (out.size() < n) {
    out.insert(out.end(), unit.begin(), unit.end());
  }
  out.resize(n);
  return out;
}

struct RawCase {
  const char* name;
  Bytes data;
  int level;
  int strategy;
  std::size_t flush_every;
};

std::vector<RawCase> raw_cases() {
  return {
      {"empty", {}, 6, Z_DEFAULT_STRATEGY, 0},
      {"one byte", {'x'}, 6, Z_DEFAULT_STRATEGY, 0},
      {"text level 6", text(300000, 1), 6, Z_DEFAULT_STRATEGY, 0},
      {"text level 1", text(200000, 2), 1, Z_DEFAULT_STRATEGY, 0},
      {"text level 9", text(200000, 3), 9, Z_DEFAULT_STRATEGY, 0},
      {"csv", csv(400000, 4), 6, Z_DEFAULT_STRATEGY, 0},
      {"highly repetitive", repeated(500000, "abcabcabd"), 9, Z_DEFAULT_STRATEGY, 0},
      {"one byte repeated (run-length)", repeated(300000, "z"), 6, Z_RLE, 0},
      {"incompressible", random_bytes(200000, 5), 6, Z_DEFAULT_STRATEGY, 0},
      {"stored blocks", text(150000, 6), 0, Z_DEFAULT_STRATEGY, 0},
      {"fixed Huffman", csv(150000, 7), 6, Z_FIXED, 0},
      {"Huffman only", text(150000, 8), 6, Z_HUFFMAN_ONLY, 0},
      {"sync flushes (empty stored blocks)", csv(120000, 9), 6, Z_DEFAULT_STRATEGY, 4099},
      {"short patterns", repeated(100000, "ab\nabc\nabcd\n0123456\n"), 6, Z_DEFAULT_STRATEGY, 0},
  };
}

TEST(InflateDecoder, MatchesZlibOnEveryKindOfInput) {
  for (const RawCase& c : raw_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes raw = zlib_deflate(c.data, c.level, c.strategy, -15, c.flush_every);
    for (const std::size_t room : {std::size_t{1}, std::size_t{333}, std::size_t{1} << 16}) {
      SCOPED_TRACE(room);
      const Decoded d = decode(raw, 0, room);
      ASSERT_EQ(d.error, "");
      ASSERT_TRUE(d.bytes == c.data);
      EXPECT_EQ((d.end_bit + 7) / 8, raw.size());
      ASSERT_FALSE(d.boundaries.empty());
      EXPECT_EQ(d.boundaries.front(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    }
  }
}

// Every boundary the decoder reports is a block header zlib can start from,
// and our own decoder too, with the 16-bit form and placeholders for the
// window, which resolve to the same bytes.
TEST(InflateDecoder, ReportsBoundariesBothDecodersCanStartFrom) {
  for (const RawCase& c : raw_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes raw = zlib_deflate(c.data, c.level, c.strategy, -15, c.flush_every);
    const Decoded whole = decode(raw, 0);
    for (const auto& [bit, at] : whole.boundaries) {
      SCOPED_TRACE(bit);
      const std::size_t from = at > kWindowSize ? at - kWindowSize : 0;
      const Bytes window(c.data.begin() + static_cast<std::ptrdiff_t>(from),
                         c.data.begin() + static_cast<std::ptrdiff_t>(at));
      const Bytes rest(c.data.begin() + static_cast<std::ptrdiff_t>(at), c.data.end());
      const Bytes next = zlib_from(raw, bit, window, 5000);
      ASSERT_TRUE(std::equal(next.begin(), next.end(), rest.begin()))
          << "zlib disagrees at output " << at;
      ASSERT_EQ(next.size(), std::min<std::size_t>(5000, rest.size()));

      std::vector<std::uint16_t> marked(kWindowSize);
      for (std::size_t i = 0; i < kWindowSize; ++i) {
        marked[i] = static_cast<std::uint16_t>(kMarkerBase + i);
      }
      DeflateDecoder inflater(raw, bit);
      std::vector<std::uint16_t> buf(kWindowSize + rest.size() + 1);
      std::copy(marked.begin(), marked.end(), buf.begin());
      std::size_t pos = kWindowSize;
      Status s = Status::Boundary;
      while (s == Status::Boundary) {
        s = inflater.run(buf.data(), pos, buf.size());
      }
      ASSERT_EQ(s, Status::StreamEnd);
      ASSERT_EQ(pos - kWindowSize, rest.size());
      for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::uint16_t sym = buf[kWindowSize + i];
        std::uint8_t byte = 0;
        if (sym < 256) {
          byte = static_cast<std::uint8_t>(sym);
        } else {
          const std::size_t index = sym - kMarkerBase;
          ASSERT_GE(index, kWindowSize - window.size()) << "placeholder before the stream's start";
          byte = window[index - (kWindowSize - window.size())];
        }
        ASSERT_EQ(byte, rest[i]) << "at " << i;
      }
    }
  }
}

// Writes bits the way deflate packs them: fields from their lowest bit,
// Huffman codes from their highest.
class BitWriter {
 public:
  BitWriter& bits(std::uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      put((value >> i) & 1);
    }
    return *this;
  }
  BitWriter& code(std::uint32_t value, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      put((value >> i) & 1);
    }
    return *this;
  }
  BitWriter& bytes(std::initializer_list<std::uint8_t> list) { return bytes(Bytes(list)); }
  BitWriter& bytes(const Bytes& list) {
    while (bit_ % 8 != 0) {
      put(0);
    }
    for (const std::uint8_t b : list) {
      bits(b, 8);
    }
    return *this;
  }
  Bytes done() const { return out_; }

 private:
  void put(unsigned b) {
    if (bit_ % 8 == 0) {
      out_.push_back(0);
    }
    out_.back() = static_cast<std::uint8_t>(out_.back() | (b << (bit_ % 8)));
    ++bit_;
  }
  Bytes out_;
  unsigned bit_ = 0;
};

// A dynamic header: 257 + hlit, 1 + hdist, and the code-length code's
// lengths in the header's order.
BitWriter dynamic_header(unsigned hlit, unsigned hdist, std::initializer_list<unsigned> code_lengths) {
  BitWriter w;
  w.bits(1, 1).bits(2, 2).bits(hlit, 5).bits(hdist, 5).bits(
      static_cast<unsigned>(code_lengths.size()) - 4, 4);
  for (const unsigned l : code_lengths) {
    w.bits(l, 3);
  }
  return w;
}

// A stored block of 32 KiB of noise, then a fixed-Huffman block of matches
// of 258 bytes from 32768 back: the farthest distance deflate allows, which
// zlib's deflate never writes. `data` gets what it inflates to.
Bytes farthest_matches(int matches, Bytes& data) {
  const Bytes noise = random_bytes(kWindowSize, 71);
  BitWriter w;
  w.bits(0, 1).bits(0, 2).bytes({0x00, 0x80, 0xFF, 0x7F}).bytes(noise);
  w.bits(1, 1).bits(1, 2);
  for (int m = 0; m < matches; ++m) {
    w.code(0xC5, 8).code(29, 5).bits(8191, 13);  // length symbol 285 (258), distance 24577 + 8191
  }
  w.code(0, 7);
  data.clear();
  for (std::size_t i = 0; i < kWindowSize + std::size_t{258} * static_cast<std::size_t>(matches); ++i) {
    data.push_back(noise[i % kWindowSize]);
  }
  return w.done();
}

TEST(InflateDecoder, CopiesFromTheFarthestDistance) {
  Bytes data;
  const Bytes raw = farthest_matches(3000, data);
  ASSERT_TRUE(zlib_inflate_raw(raw) == data);
  for (const std::size_t room : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 16}) {
    const Decoded d = decode(raw, 0, room);
    EXPECT_EQ(d.error, "");
    EXPECT_TRUE(d.bytes == data);
  }
}

TEST(InflateDecoder, RefusesMalformedInputAsZlibDoes) {
  struct Case {
    const char* name;
    Bytes raw;
    const char* error;
  };
  // The headers' code-length codes give two symbols one bit each: the
  // lower symbol is code 0, the higher code 1 (the header lists lengths in
  // the order 16, 17, 18, 0, ...).
  const std::vector<Case> cases = {
      {"block type 3", BitWriter().bits(1, 1).bits(3, 2).done(),
       "corrupt deflate data: invalid block type"},
      {"stored length not its complement", BitWriter().bits(1, 1).bits(0, 2).bytes({5, 0, 0, 0}).done(),
       "corrupt deflate data: stored block length does not match its complement"},
      {"stored block cut short",
       BitWriter().bits(1, 1).bits(0, 2).bytes({5, 0, 0xFA, 0xFF, 'a', 'b'}).done(),
       "truncated deflate data"},
      {"stored length fields cut short", BitWriter().bits(1, 1).bits(0, 2).bytes({5, 0, 0xFA}).done(),
       "truncated deflate data"},
      {"287 literal/length codes", dynamic_header(30, 0, {0, 0, 1, 1}).done(),
       "corrupt deflate data: too many length or distance codes"},
      {"31 distance codes", dynamic_header(0, 30, {0, 0, 1, 1}).done(),
       "corrupt deflate data: too many length or distance codes"},
      {"over-subscribed code-length code", dynamic_header(0, 0, {1, 1, 1, 1}).done(),
       "corrupt deflate data: invalid code-length code"},
      {"incomplete code-length code", dynamic_header(0, 0, {0, 0, 2, 2}).done(),
       "corrupt deflate data: invalid code-length code"},
      // Code-length code: 16 (repeat previous) and 0 with one bit each;
      // the first length is a repeat of nothing.
      {"repeat with no previous length", dynamic_header(0, 0, {1, 0, 0, 1}).code(1, 1).bits(0, 2).done(),
       "corrupt deflate data: code-length repeat out of range"},
      // 18 repeats zero 138 times, twice: past 257 + 1 lengths.
      {"repeat past the last length",
       dynamic_header(0, 0, {0, 0, 1, 1}).code(1, 1).bits(127, 7).code(1, 1).bits(127, 7).done(),
       "corrupt deflate data: code-length repeat out of range"},
      // All 258 lengths zero: no end-of-block code.
      {"no end-of-block code",
       dynamic_header(0, 0, {0, 0, 1, 1}).code(1, 1).bits(127, 7).code(1, 1).bits(109, 7).done(),
       "corrupt deflate data: no end-of-block code"},
      // Fixed code: length 3 (symbol 257, code 0000001) at distance 1 with
      // nothing before it.
      {"distance before the start", BitWriter().bits(1, 1).bits(1, 2).code(1, 7).code(0, 5).done(),
       "corrupt deflate data: distance too far back"},
      // Fixed code: distance symbol 30 (code 11110).
      {"distance symbol 30",
       BitWriter().bits(1, 1).bits(1, 2).code(0x30 + 'a', 8).code(1, 7).code(30, 5).done(),
       "corrupt deflate data: invalid distance symbol"},
      // Fixed code: literal/length symbol 286 (code 11000110).
      {"length symbol 286", BitWriter().bits(1, 1).bits(1, 2).code(0xC6, 8).done(),
       "corrupt deflate data: invalid literal/length symbol"},
      {"nothing at all", {}, "truncated deflate data"},
      {"no final block", BitWriter().bits(0, 1).bits(1, 2).code(0, 7).done(), "truncated deflate data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(zlib_inflate_raw(c.raw).has_value()) << "zlib accepts it";
    for (const std::size_t room : {std::size_t{1}, std::size_t{1} << 16}) {
      const Decoded d = decode(c.raw, 0, room);
      EXPECT_EQ(d.error, c.error);
    }
  }
}

// The edge deflate allows: a code of a single symbol of one bit (an
// end-of-block alone, and a lone distance code), which zlib accepts too.
TEST(InflateDecoder, AcceptsCodesOfOneSymbol) {
  // Code-length code: symbols 1 (code 0) and 18 (code 1) of one bit. Then
  // 256 zero lengths (18 twice: 138 and 118), length 1 for the end of block
  // and for the one distance code; then the block: its end.
  BitWriter w = dynamic_header(0, 0, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  w.code(1, 1).bits(127, 7).code(1, 1).bits(107, 7);
  w.code(0, 1).code(0, 1);
  w.code(0, 1);
  const Bytes raw = w.done();
  const std::optional<Bytes> z = zlib_inflate_raw(raw);
  ASSERT_TRUE(z.has_value());
  const Decoded d = decode(raw, 0);
  EXPECT_EQ(d.error, "");
  EXPECT_TRUE(d.bytes.empty());
}

// Every proper prefix of a stream is an error, never an early success, and
// never a read past what was given (the sanitizers watch).
TEST(InflateDecoder, EveryTruncationIsAnError) {
  for (const RawCase& c : raw_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes raw = zlib_deflate(
        Bytes(c.data.begin(),
              c.data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(c.data.size(), 3000))),
        c.level, c.strategy, -15, c.flush_every);
    for (std::size_t n = 0; n < raw.size(); ++n) {
      const Bytes cut(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(n));
      const Decoded d = decode(cut, 0, 100);
      ASSERT_EQ(d.error, "truncated deflate data") << n;
    }
  }
}

// Random damage: whatever zlib makes of a damaged stream, we make the same:
// the same bytes, or an error.
TEST(InflateDecoder, AgreesWithZlibOnDamagedStreams) {
  std::mt19937 rng(11);
  const std::vector<RawCase> cases = raw_cases();
  for (int round = 0; round < 3000; ++round) {
    const RawCase& c = cases[rng() % cases.size()];
    Bytes raw = zlib_deflate(
        Bytes(c.data.begin(),
              c.data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(c.data.size(), 20000))),
        c.level, c.strategy, -15, c.flush_every);
    if (raw.empty()) {
      continue;
    }
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f) {
      raw[rng() % std::min<std::size_t>(raw.size(), 64 + rng() % raw.size())] ^=
          static_cast<std::uint8_t>(1U << (rng() % 8));
    }
    SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
    const std::optional<Bytes> z = zlib_inflate_raw(raw, 1 << 22);
    const Decoded d = decode(raw, 0, 1 + rng() % 70000, {}, 1 << 22);
    if (z.has_value()) {
      ASSERT_EQ(d.error, "");
      ASSERT_TRUE(d.bytes == *z);
    } else {
      ASSERT_NE(d.error, "");
    }
  }
}

// The folded CRC (where the processor has it) against zlib's, at every
// length across the 64-byte and 16-byte steps, every alignment, chained.
TEST(Crc32, MatchesZlibAtEveryLengthAndAlignment) {
  const Bytes data = random_bytes(1 << 20, 81);
  for (std::size_t n = 0; n < 300; ++n) {
    for (std::size_t at = 0; at < 16; ++at) {
      for (const std::uint32_t start : {0U, 0xDEADBEEFU}) {
        const auto expected =
            static_cast<std::uint32_t>(crc32(start, data.data() + at, static_cast<uInt>(n)));
        ASSERT_EQ(crc32_update(start, data.data() + at, n), expected) << n << " at " << at;
        ASSERT_EQ(crc32_portable(start, data.data() + at, n), expected);
      }
    }
  }
  const auto whole = static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
  EXPECT_EQ(crc32_update(0, data.data(), data.size()), whole);
  EXPECT_EQ(crc32_update(crc32_update(0, data.data(), 1000), data.data() + 1000, data.size() - 1000),
            whole);
}

TEST(FindBlockStart, FindsRealBlocksAndOnlyFromTheirHeader) {
  const Bytes data = csv(2'000'000, 21);
  const Bytes raw = zlib_deflate(data, 6, Z_DEFAULT_STRATEGY, -15);
  const Decoded whole = decode(raw, 0);
  ASSERT_GT(whole.boundaries.size(), 3U);
  for (std::size_t i = 1; i < whole.boundaries.size(); ++i) {
    const std::uint64_t bit = whole.boundaries[i].first;
    SCOPED_TRACE(bit);
    EXPECT_EQ(find_block_start(raw, bit, bit + 1), bit);
    // From just after a header, the next one found is the next real one
    // (chance headers in between are refused by the trial).
    const std::uint64_t next =
        i + 1 < whole.boundaries.size() ? whole.boundaries[i + 1].first : kNoBlock;
    EXPECT_EQ(find_block_start(raw, bit + 1, raw.size() * 8), next);
  }
}

TEST(FindBlockStart, FindsTheBlockAfterAStoredOne) {
  const Bytes data = random_bytes(300000, 22);
  const Bytes raw = zlib_deflate(data, 0, Z_DEFAULT_STRATEGY, -15);
  const Decoded whole = decode(raw, 0);
  ASSERT_GT(whole.boundaries.size(), 3U);
  // Seen from before the first block's length fields, the second block is
  // found; from after them, the third (the second's length fields).
  EXPECT_EQ(find_block_start(raw, 3, raw.size() * 8), whole.boundaries[1].first);
  EXPECT_EQ(find_block_start(raw, 1000, raw.size() * 8), whole.boundaries[2].first);
  EXPECT_EQ(find_block_start(raw, 1000, whole.boundaries[2].first), kNoBlock);
}

// Checkpoints proved by zlib: each one restarts it, and the bytes that
// follow are the data's.
void expect_checkpoints_hold(const Bytes& member, const Bytes& data, const GzipCheckpoints& index,
                             std::uint64_t spacing) {
  ASSERT_FALSE(index.checkpoints.empty());
  EXPECT_EQ(index.checkpoints.front().out_offset, 0U);
  EXPECT_TRUE(index.checkpoints.front().window.empty());
  EXPECT_EQ(index.size, data.size());
  EXPECT_EQ(index.crc32,
            static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
  EXPECT_EQ(index.member_end, member.size());
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < index.checkpoints.size(); ++i) {
    const InflateCheckpoint& c = index.checkpoints[i];
    SCOPED_TRACE(c.out_offset);
    ASSERT_LE(c.out_offset, data.size());
    if (i > 0) {
      ASSERT_GT(c.out_offset, last);
      ASSERT_GT(c.bit_offset, index.checkpoints[i - 1].bit_offset);
    }
    last = c.out_offset;
    const std::size_t from = c.out_offset > kWindowSize ? c.out_offset - kWindowSize : 0;
    ASSERT_TRUE(std::equal(c.window.begin(), c.window.end(),
                           data.begin() + static_cast<std::ptrdiff_t>(from),
                           data.begin() + static_cast<std::ptrdiff_t>(c.out_offset)));
    const Bytes next = zlib_from(member, c.bit_offset, c.window, 4096);
    ASSERT_EQ(next.size(), std::min<std::size_t>(4096, data.size() - c.out_offset));
    ASSERT_TRUE(
        std::equal(next.begin(), next.end(), data.begin() + static_cast<std::ptrdiff_t>(c.out_offset)));
  }
  (void)spacing;
}

// A gzip member around raw deflate data that inflates to `data`.
Bytes gzip_wrap(const Bytes& raw, const Bytes& data) {
  Bytes member = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
  member.insert(member.end(), raw.begin(), raw.end());
  const auto crc = static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
  const auto size = static_cast<std::uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) {
    member.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  }
  for (int i = 0; i < 4; ++i) {
    member.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  }
  return member;
}

struct MemberCase {
  const char* name;
  Bytes data;
  int level;
  int strategy;
  std::size_t flush_every;
};

std::vector<MemberCase> member_cases() {
  return {
      {"empty", {}, 6, Z_DEFAULT_STRATEGY, 0},
      {"csv level 6", csv(3'000'000, 31), 6, Z_DEFAULT_STRATEGY, 0},
      {"text level 1", text(2'000'000, 32), 1, Z_DEFAULT_STRATEGY, 0},
      {"text level 9", text(2'000'000, 33), 9, Z_DEFAULT_STRATEGY, 0},
      {"incompressible (stored blocks)", random_bytes(1'500'000, 34), 6, Z_DEFAULT_STRATEGY, 0},
      {"fixed Huffman", csv(800'000, 35), 6, Z_FIXED, 0},
      {"highly repetitive", repeated(6'000'000, "0123456789,abc\n"), 9, Z_DEFAULT_STRATEGY, 0},
      {"sync flushes", csv(1'000'000, 36), 6, Z_DEFAULT_STRATEGY, 20011},
  };
}

TEST(GzipCheckpoints, HoldAcrossMatchesFromTheFarthestDistance) {
  Bytes data;
  const Bytes member = gzip_wrap(farthest_matches(20000, data), data);
  for (const unsigned threads : {1U, 3U}) {
    const Result<GzipCheckpoints> index =
        build_one_member_gzip_checkpoints(member, 100000, threads, IndexTuning{1000});
    ASSERT_TRUE(index.ok()) << index.error().message();
    expect_checkpoints_hold(member, data, index.value(), 100000);
  }
}

TEST(GzipCheckpoints, HoldOnOneThread) {
  for (const MemberCase& c : member_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes member = gzip_of(c.data, c.level, c.strategy, c.flush_every);
    for (const std::uint64_t spacing : {std::uint64_t{1}, std::uint64_t{100000}}) {
      const Result<GzipCheckpoints> index = build_one_member_gzip_checkpoints(member, spacing, 1);
      ASSERT_TRUE(index.ok()) << index.error().message();
      expect_checkpoints_hold(member, c.data, index.value(), spacing);
      // Spacing 1: a checkpoint at every block (every block makes output
      // but the empty stored ones of a flush).
      if (spacing == 1 && c.flush_every == 0) {
        const Bytes raw(member.begin() + 10, member.end());
        EXPECT_EQ(index.value().checkpoints.size(), decode(raw, 0).boundaries.size());
      }
    }
  }
}

// Pieces cut at every size from a few hundred bytes up: false starts, pieces
// without a block, pieces whose placeholders die out, and pieces joined at
// their exact start, on 2 to 5 threads; always the same size and CRC and
// checkpoints that hold.
TEST(GzipCheckpoints, HoldOnEveryPieceSplitAndThreadCount) {
  for (const MemberCase& c : member_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes member = gzip_of(c.data, c.level, c.strategy, c.flush_every);
    for (const std::uint64_t piece : {std::uint64_t{997}, std::uint64_t{20011}, std::uint64_t{150001}}) {
      for (const unsigned threads : {2U, 3U, 5U}) {
        SCOPED_TRACE("piece " + std::to_string(piece) + " threads " + std::to_string(threads));
        const Result<GzipCheckpoints> index =
            build_one_member_gzip_checkpoints(member, 200000, threads, IndexTuning{piece});
        ASSERT_TRUE(index.ok()) << index.error().message();
        expect_checkpoints_hold(member, c.data, index.value(), 200000);
      }
    }
  }
}

// The default piece sizes on a member large enough for several pieces.
TEST(GzipCheckpoints, HoldWithTheDefaultPieces) {
  const Bytes data = random_bytes(5'000'000, 41);
  Bytes mixed = csv(12'000'000, 42);
  mixed.insert(mixed.end(), data.begin(), data.end());
  const Bytes member = gzip_of(mixed, 6);
  ASSERT_GT(member.size(), 6U << 20);
  for (const unsigned threads : {1U, 2U, 4U}) {
    SCOPED_TRACE(threads);
    const Result<GzipCheckpoints> index = build_one_member_gzip_checkpoints(member, 1 << 20, threads);
    ASSERT_TRUE(index.ok()) << index.error().message();
    expect_checkpoints_hold(member, mixed, index.value(), 1 << 20);
  }
}

TEST(GzipCheckpoints, RefuseBadMembers) {
  const Bytes data = csv(400000, 51);
  const Bytes good = gzip_of(data);
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // Damage in the deflate data: a stored block header where a dynamic
  // one was, with lengths that do not match.
  Bytes corrupt = good;
  corrupt[10] = 0x01;  // final stored block; the next bytes are no complement
  Bytes cut = good;
  cut.resize(good.size() / 2);
  Bytes no_trailer = good;
  no_trailer.resize(good.size() - 3);
  Bytes bad_crc = good;
  bad_crc[good.size() - 8] ^= 1;
  Bytes bad_size = good;
  bad_size[good.size() - 4] ^= 1;
  struct Case {
    const char* name;
    Bytes member;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"empty input", {}, "not a gzip member"},
      {"zlib header", {0x78, 0x9C, 0x03, 0x00}, "not a gzip member"},
      {"method 7", with(2, 7), "gzip member uses an unknown compression method"},
      {"reserved flag", with(3, 0x20), "gzip member has reserved flags set"},
      {"header cut short", Bytes(good.begin(), good.begin() + 6), "truncated gzip header"},
      {"file name without its end", Bytes{0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 0, 3, 'a', 'b'},
       "truncated gzip header"},
      {"corrupt deflate data", corrupt,
       "corrupt deflate data: stored block length does not match its complement"},
      {"deflate data cut short", cut, "truncated deflate data"},
      {"trailer cut short", no_trailer, "truncated gzip trailer"},
      {"CRC mismatch", bad_crc, "gzip member's CRC-32 does not match its data"},
      {"length mismatch", bad_size, "gzip member's length does not match its data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const unsigned threads : {1U, 3U}) {
      const Result<GzipCheckpoints> index =
          build_one_member_gzip_checkpoints(c.member, 100000, threads, IndexTuning{4096});
      ASSERT_FALSE(index.ok());
      EXPECT_EQ(index.error().message(), c.error);
    }
  }
}

TEST(GzipCheckpoints, ReadTheOptionalHeaderFieldsAndStopAtTheMemberEnd) {
  const Bytes data = text(100000, 61);
  const Bytes plain = gzip_of(data);
  // FEXTRA (4 bytes), FNAME, FCOMMENT, FHCRC, then the same deflate data and
  // trailer; then a second member, which is not read.
  Bytes member = {
      0x1F, 0x8B, 8, 4 | 8 | 16 | 2, 0,   0, 0, 0, 0, 3, 4, 0, 'a', 'b', 'c', 'd', 'n', 'a', 'm', 'e',
      0,    'c',  0, 0xAA,           0xBB};
  member.insert(member.end(), plain.begin() + 10, plain.end());
  const std::size_t end = member.size();
  member.insert(member.end(), plain.begin(), plain.end());
  ASSERT_EQ(gzip_header_size(member).value(), 25U);
  for (const unsigned threads : {1U, 2U}) {
    const Result<GzipCheckpoints> index = build_one_member_gzip_checkpoints(member, 20000, threads);
    ASSERT_TRUE(index.ok()) << index.error().message();
    EXPECT_EQ(index.value().member_end, end);
    expect_checkpoints_hold(Bytes(member.begin(), member.begin() + static_cast<std::ptrdiff_t>(end)),
                            data, index.value(), 20000);
  }
}

// A member that inflates a thousandfold, cut into many pieces.
TEST(GzipCheckpoints, HoldOnADataBomb) {
  const Bytes data(40'000'000, 'a');
  const Bytes member = gzip_of(data, 9);
  ASSERT_LT(member.size(), 100'000U);
  const Result<GzipCheckpoints> index =
      build_one_member_gzip_checkpoints(member, 8 << 20, 4, IndexTuning{4096});
  ASSERT_TRUE(index.ok()) << index.error().message();
  EXPECT_EQ(index.value().size, data.size());
  EXPECT_EQ(index.value().crc32,
            static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
  for (const InflateCheckpoint& c : index.value().checkpoints) {
    const Bytes next = zlib_from(member, c.bit_offset, c.window, 1000);
    EXPECT_EQ(next, Bytes(std::min<std::size_t>(1000, data.size() - c.out_offset), 'a'));
  }
}

}  // namespace
}  // namespace quarnel::inflate
