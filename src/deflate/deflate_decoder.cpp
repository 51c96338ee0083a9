#include "deflate/deflate_decoder.h"

#include <algorithm>
#include <cstring>

namespace quarnel::inflate {
namespace {

constexpr const char* kTruncated = "truncated deflate data";
constexpr const char* kBadBlockType = "corrupt deflate data: invalid block type";
constexpr const char* kBadStoredLength =
    "corrupt deflate data: stored block length does not match its complement";
constexpr const char* kTooManyCodes = "corrupt deflate data: too many length or distance codes";
constexpr const char* kBadCodeLengthCode = "corrupt deflate data: invalid code-length code";
constexpr const char* kBadRepeat = "corrupt deflate data: code-length repeat out of range";
constexpr const char* kNoEndOfBlock = "corrupt deflate data: no end-of-block code";
constexpr const char* kBadLitLenCode = "corrupt deflate data: invalid literal/length code lengths";
constexpr const char* kBadDistCode = "corrupt deflate data: invalid distance code lengths";
constexpr const char* kBadLitLenSymbol = "corrupt deflate data: invalid literal/length symbol";
constexpr const char* kBadDistSymbol = "corrupt deflate data: invalid distance symbol";

// Table entries while a table is built: a symbol and its code length, a
// pointer to a second-level table, or nothing (an unused code of an
// incomplete set).
constexpr std::uint32_t kGenSub = 1U << 31;
constexpr std::uint32_t kGenInvalid = 1U << 30;

// Literal/length entries as the decoder reads them. Bits 0-7 are always the
// bits the entry consumes.
//   literal:  bit 31; bits 8-15 the byte; with bit 30, a second literal in
//             bits 16-23 whose code followed within the first-level bits,
//             and the first one's code length in bits 24-27
//   length:   no flag; bits 8-11 extra bits, bits 16-24 base length
//   second level: bit 29; bits 8-11 its index bits, bits 12-24 its offset
//   end of block: bits 28 and 27; an unused or invalid code: bit 28 alone
constexpr std::uint32_t kLitPair = 1U << 30;
constexpr std::uint32_t kLitSub = 1U << 29;
constexpr std::uint32_t kLitExceptional = 1U << 28;
constexpr std::uint32_t kLitEnd = 1U << 27;
// Distance entries: bits 8-11 extra bits, bits 16-31 base distance; or, with
// bit 12, a second level (bits 8-11 its index bits, bits 16-31 its offset);
// bit 13 an invalid code.
constexpr std::uint32_t kDistSub = 1U << 12;
constexpr std::uint32_t kDistInvalid = 1U << 13;

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                         33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The order in which a dynamic header lists the code-length code's lengths.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// Incomplete sets: deflate allows a code of one symbol of length 1 (the other
// code unused), and a distance code with no symbol at all.
enum class Incomplete { Refuse, AllowSingle, AllowSingleOrEmpty };

// Fills table[0, 1 << root) and its second levels with generic entries for
// the canonical code of lens[0, n). Deflate packs codes from their first bit
// on, so an entry's index is the code's bits reversed. Returns false for an
// over-subscribed set, an incomplete one not allowed, or (never for valid
// sizes) a table that would not fit.
bool build_table(const std::uint8_t* lens, unsigned n, unsigned root, std::uint32_t* table,
                 std::size_t capacity, Incomplete incomplete, std::size_t& used) noexcept {
  unsigned count[16] = {};
  for (unsigned i = 0; i < n; ++i) {
    ++count[lens[i]];
  }
  count[0] = 0;
  int left = 1;
  unsigned max_len = 0;
  for (unsigned len = 1; len <= 15; ++len) {
    left = (left << 1) - static_cast<int>(count[len]);
    if (left < 0) {
      return false;
    }
    if (count[len] != 0) {
      max_len = len;
    }
  }
  const std::size_t root_size = std::size_t{1} << root;
  if (max_len == 0) {
    if (incomplete != Incomplete::AllowSingleOrEmpty) {
      return false;
    }
    std::fill(table, table + root_size, kGenInvalid);
    used = root_size;
    return true;
  }
  if (left > 0) {
    if (incomplete == Incomplete::Refuse || max_len != 1) {
      return false;
    }
    std::fill(table, table + root_size, kGenInvalid);
  }

  unsigned offsets[16];
  offsets[1] = 0;
  for (unsigned len = 1; len < 15; ++len) {
    offsets[len + 1] = offsets[len] + count[len];
  }
  std::uint16_t sorted[320] = {};
  for (unsigned i = 0; i < n; ++i) {
    if (lens[i] != 0) {
      sorted[offsets[lens[i]]++] = static_cast<std::uint16_t>(i);
    }
  }
  const unsigned total = offsets[15];  // the sort moved each offset to the next length's start

  // Codes longer than the root share a second-level table per root prefix;
  // in canonical order the codes of one prefix are adjacent and the last is
  // the longest, which sets the table's size.
  std::uint8_t sub_bits[1U << DeflateDecoder::kLitBits];
  unsigned code = 0;
  unsigned code_len = lens[sorted[0]];
  auto reversed = [](unsigned c, unsigned len) {
    unsigned r = 0;
    for (unsigned i = 0; i < len; ++i) {
      r = (r << 1) | ((c >> i) & 1U);
    }
    return r;
  };
  for (unsigned k = 0; k < total; ++k) {
    const unsigned len = lens[sorted[k]];
    code <<= (len - code_len);
    code_len = len;
    if (len > root) {
      sub_bits[reversed(code, len) & (root_size - 1)] = static_cast<std::uint8_t>(len - root);
    }
    ++code;
  }

  std::size_t next_sub = root_size;
  std::size_t sub_prefix = root_size;  // none yet
  std::size_t sub_offset = 0;
  code = 0;
  code_len = lens[sorted[0]];
  for (unsigned k = 0; k < total; ++k) {
    const unsigned symbol = sorted[k];
    const unsigned len = lens[symbol];
    code <<= (len - code_len);
    code_len = len;
    const unsigned rev = reversed(code, len);
    ++code;
    const std::uint32_t entry = (static_cast<std::uint32_t>(symbol) << 16) | len;
    if (len <= root) {
      for (std::size_t i = rev; i < root_size; i += std::size_t{1} << len) {
        table[i] = entry;
      }
      continue;
    }
    const std::size_t prefix = rev & (root_size - 1);
    const unsigned bits = sub_bits[prefix];
    if (prefix != sub_prefix) {
      if (next_sub + (std::size_t{1} << bits) > capacity) {
        return false;
      }
      sub_prefix = prefix;
      sub_offset = next_sub;
      next_sub += std::size_t{1} << bits;
      table[prefix] = kGenSub | (static_cast<std::uint32_t>(sub_offset) << 12) | (bits << 8);
    }
    for (std::size_t i = rev >> root; i < (std::size_t{1} << bits);
         i += std::size_t{1} << (len - root)) {
      table[sub_offset + i] = entry;
    }
  }
  used = next_sub;
  return true;
}

std::uint32_t lit_entry(std::uint32_t g) noexcept {
  if ((g & kGenInvalid) != 0) {
    return kLitExceptional;
  }
  if ((g & kGenSub) != 0) {
    return (g & ~kGenSub) | kLitSub;
  }
  const std::uint32_t symbol = g >> 16;
  const std::uint32_t len = g & 0xFF;
  if (symbol < 256) {
    return (1U << 31) | (symbol << 8) | len;
  }
  if (symbol == 256) {
    return kLitExceptional | kLitEnd | len;
  }
  if (symbol < 286) {
    const std::uint32_t i = symbol - 257;
    return (static_cast<std::uint32_t>(kLengthBase[i]) << 16) |
           (static_cast<std::uint32_t>(kLengthExtra[i]) << 8) | len;
  }
  return kLitExceptional;  // 286 and 287 have codes in the fixed set, but no meaning
}

// Turns generic entries into literal/length entries, and packs two literals
// into one first-level entry wherever both codes fit in its bits. Runs from
// the top down, so that the entry a pair looks up (at a lower index) is still
// generic.
void finish_lit_table(std::uint32_t* table, std::size_t used) noexcept {
  constexpr std::size_t kRoot = std::size_t{1} << DeflateDecoder::kLitBits;
  for (std::size_t i = kRoot; i < used; ++i) {
    table[i] = lit_entry(table[i]);
  }
  for (std::size_t i = kRoot; i-- > 0;) {
    const std::uint32_t g = table[i];
    std::uint32_t e = lit_entry(g);
    if ((g & (kGenSub | kGenInvalid)) == 0 && (g >> 16) < 256) {
      const std::uint32_t len = g & 0xFF;
      if (len < DeflateDecoder::kLitBits) {
        const std::uint32_t g2 = table[i >> len];
        const std::uint32_t len2 = g2 & 0xFF;
        if ((g2 & (kGenSub | kGenInvalid)) == 0 && (g2 >> 16) < 256 &&
            len + len2 <= DeflateDecoder::kLitBits) {
          e = (1U << 31) | kLitPair | (len << 24) | ((g2 >> 16) << 16) | ((g >> 16) << 8) | (len + len2);
        }
      }
    }
    table[i] = e;
  }
}

void finish_dist_table(std::uint32_t* table, std::size_t used) noexcept {
  for (std::size_t i = 0; i < used; ++i) {
    const std::uint32_t g = table[i];
    // Symbols 30 and 31 exist only in the fixed set, and mean nothing.
    if ((g & kGenInvalid) != 0 || ((g & kGenSub) == 0 && (g >> 16) >= 30)) {
      table[i] = kDistInvalid;
    } else if ((g & kGenSub) != 0) {
      table[i] = kDistSub | ((g >> 12 & 0x1FFF) << 16) | (g & 0xF00);
    } else {
      const std::uint32_t s = g >> 16;
      table[i] = (static_cast<std::uint32_t>(kDistBase[s]) << 16) |
                 (static_cast<std::uint32_t>(kDistExtra[s]) << 8) | (g & 0xFF);
    }
  }
}

struct FixedTables {
  std::uint32_t lit[DeflateDecoder::kLitTableSize] = {};
  std::uint32_t dist[DeflateDecoder::kDistTableSize] = {};

  FixedTables() noexcept {
    std::uint8_t lens[288];
    std::fill(lens, lens + 144, 8);
    std::fill(lens + 144, lens + 256, 9);
    std::fill(lens + 256, lens + 280, 7);
    std::fill(lens + 280, lens + 288, 8);
    std::size_t used = 0;
    build_table(lens, 288, DeflateDecoder::kLitBits, lit, DeflateDecoder::kLitTableSize,
                Incomplete::Refuse, used);
    finish_lit_table(lit, used);
    std::fill(lens, lens + 32, 5);
    build_table(lens, 32, DeflateDecoder::kDistBits, dist, DeflateDecoder::kDistTableSize,
                Incomplete::Refuse, used);
    finish_dist_table(dist, used);
  }
};

const FixedTables& fixed_tables() noexcept {
  static const FixedTables tables;
  return tables;
}

std::uint64_t load64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;  // little-endian targets only, as the rest of the library
}

// Copies a match of `len` symbols from `dist` back, in 16-byte strides: it
// may write up to 15 bytes past op + len (the callers keep that slack). A
// distance shorter than a stride repeats a pattern of that period.
template <class Sym>
inline void copy_match(Sym* op, std::size_t dist, std::size_t len) noexcept {
  constexpr std::size_t kStride = 16 / sizeof(Sym);
  Sym* const stop = op + len;
  const Sym* src = op - dist;
  if (dist >= kStride) {
    do {
      std::memcpy(op, src, 16);
      op += kStride;
      src += kStride;
    } while (op < stop);
    return;
  }
  Sym block[kStride];
  for (std::size_t i = 0; i < kStride; ++i) {
    block[i] = src[i % dist];
  }
  const std::size_t step = kStride - kStride % dist;
  do {
    std::memcpy(op, block, 16);
    op += step;
  } while (op < stop);
}

// The fast loop runs while a whole iteration (two literal entries, then a
// match of 258 written in strides) fits in the output, and two 8-byte refills
// fit in the input.
constexpr std::size_t kFastOutputSlack = 320;
constexpr std::size_t kFastInputSlack = 16;

}  // namespace

// The tables are left as they are: each header fills what its block reads,
// and clearing 23 KiB for every decoder would slow the block finder, which
// makes one at each candidate offset.
// cppcheck-suppress uninitMemberVar
// NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
DeflateDecoder::DeflateDecoder(std::span<const std::uint8_t> input, std::uint64_t start_bit,
                               bool strict) noexcept
    : input_(input), in_next_(static_cast<std::size_t>(start_bit / 8)), strict_(strict) {
  if (in_next_ > input_.size()) {
    phantom_ = in_next_ - input_.size();
    in_next_ = input_.size();
  }
  const unsigned skip = static_cast<unsigned>(start_bit % 8);
  if (skip != 0) {
    need(skip);
    drop(skip);
  }
}

void DeflateDecoder::need(unsigned n) noexcept {
  while (bit_count_ < n) {
    std::uint64_t byte = 0;
    if (in_next_ < input_.size()) {
      byte = input_[in_next_++];
    } else {
      ++phantom_;
    }
    bits_ |= byte << bit_count_;
    bit_count_ += 8;
  }
}

std::uint32_t DeflateDecoder::bits(unsigned n) noexcept {
  need(n);
  const auto v = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
  drop(n);
  return v;
}

// Whatever went wrong after a read past the end, the input was cut short.
bool DeflateDecoder::fail(const char* why) noexcept {
  mode_ = Mode::Failed;
  error_ = overran() ? kTruncated : why;
  return false;
}

bool DeflateDecoder::read_header() noexcept {
  final_ = bits(1) != 0;
  switch (bits(2)) {
    case 0: {
      drop(bit_count_ % 8);
      const std::uint32_t len = bits(16);
      const std::uint32_t nlen = bits(16);
      if (overran()) {
        return fail(kTruncated);
      }
      if (len != (~nlen & 0xFFFF)) {
        return fail(kBadStoredLength);
      }
      stored_left_ = len;
      mode_ = Mode::Stored;
      return true;
    }
    case 1:
      lit_ = fixed_tables().lit;
      dist_ = fixed_tables().dist;
      break;
    case 2:
      if (!read_dynamic_tables()) {
        return false;
      }
      break;
    default: return overran() ? fail(kTruncated) : fail(kBadBlockType);
  }
  if (overran()) {
    return fail(kTruncated);
  }
  mode_ = Mode::Huffman;
  return true;
}

bool DeflateDecoder::read_dynamic_tables() noexcept {
  need(14);
  const unsigned nlen = bits(5) + 257;
  const unsigned ndist = bits(5) + 1;
  const unsigned ncode = bits(4) + 4;
  if (nlen > 286 || ndist > 30) {
    return fail(kTooManyCodes);
  }
  std::uint8_t lens[320] = {};
  for (unsigned i = 0; i < ncode; ++i) {
    lens[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(bits(3));
  }
  std::uint32_t code_table[128];
  std::size_t used = 0;
  if (!build_table(lens, 19, 7, code_table, 128, Incomplete::Refuse, used)) {
    return overran() ? fail(kTruncated) : fail(kBadCodeLengthCode);
  }
  const unsigned n = nlen + ndist;
  unsigned i = 0;
  while (i < n) {
    need(14);
    const std::uint32_t e = code_table[bits_ & 127];
    drop(e & 0xFF);
    const unsigned symbol = e >> 16;
    if (symbol < 16) {
      lens[i++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat = 0;
    if (symbol == 16) {
      if (i == 0) {
        return fail(kBadRepeat);
      }
      value = lens[i - 1];
      repeat = 3 + bits(2);
    } else if (symbol == 17) {
      repeat = 3 + bits(3);
    } else {
      repeat = 11 + bits(7);
    }
    if (i + repeat > n) {
      return fail(kBadRepeat);
    }
    std::fill(lens + i, lens + i + repeat, value);
    i += repeat;
  }
  if (overran()) {
    return fail(kTruncated);
  }
  if (lens[256] == 0) {
    return fail(kNoEndOfBlock);
  }
  const Incomplete single = strict_ ? Incomplete::Refuse : Incomplete::AllowSingle;
  std::size_t lit_used = 0;
  if (!build_table(lens, nlen, kLitBits, lit_table_, kLitTableSize, single, lit_used)) {
    return fail(kBadLitLenCode);
  }
  // The distance lengths follow the literal/length ones; a block of literals
  // alone may have no distance code at all.
  std::uint8_t dist_lens[30];
  std::copy(lens + nlen, lens + n, dist_lens);
  std::size_t dist_used = 0;
  if (!build_table(dist_lens, ndist, kDistBits, dist_table_, kDistTableSize,
                   strict_ ? Incomplete::Refuse : Incomplete::AllowSingleOrEmpty, dist_used)) {
    return fail(kBadDistCode);
  }
  finish_lit_table(lit_table_, lit_used);
  finish_dist_table(dist_table_, dist_used);
  lit_ = lit_table_;
  dist_ = dist_table_;
  return true;
}

template <class Sym>
bool DeflateDecoder::copy_stored(Sym* out, std::size_t& pos, std::size_t end) noexcept {
  // The length fields left the reader on a byte boundary: whole bytes are
  // still in bits_, the rest comes straight from the input.
  while (stored_left_ != 0 && bit_count_ >= 8 && pos < end) {
    out[pos++] = static_cast<Sym>(bits_ & 0xFF);
    drop(8);
    --stored_left_;
  }
  if (stored_left_ != 0 && bit_count_ == 0) {
    bits_ = 0;  // what it held belonged to the bytes copied below
    const std::size_t n =
        std::min({static_cast<std::size_t>(stored_left_), end - pos, input_.size() - in_next_});
    std::copy(input_.data() + in_next_, input_.data() + in_next_ + n, out + pos);
    pos += n;
    in_next_ += n;
    stored_left_ -= static_cast<std::uint32_t>(n);
    if (stored_left_ != 0 && in_next_ == input_.size()) {
      return fail(kTruncated);
    }
  }
  if (stored_left_ == 0) {
    mode_ = final_ ? Mode::End : Mode::Header;
  }
  return true;
}

template <class Sym>
Status DeflateDecoder::decode_huffman(Sym* out, std::size_t& pos, std::size_t end) noexcept {
  if (copy_left_ != 0) {
    const std::size_t n = std::min<std::size_t>(copy_left_, end - pos);
    for (std::size_t i = 0; i < n; ++i) {
      out[pos + i] = out[pos + i - copy_dist_];
    }
    pos += n;
    copy_left_ -= static_cast<std::uint32_t>(n);
    if (copy_left_ != 0) {
      return Status::OutputFull;
    }
  }

  if (input_.size() - in_next_ > kFastInputSlack && end - pos > kFastOutputSlack) {
    const std::uint8_t* in = input_.data() + in_next_;
    const std::uint8_t* const in_limit = input_.data() + input_.size() - kFastInputSlack;
    Sym* op = out + pos;
    Sym* const op_limit = out + end - kFastOutputSlack;
    std::uint64_t bb = bits_;
    unsigned bc = bit_count_;
    const std::uint32_t* const lit = lit_;
    const std::uint32_t* const dist = dist_;
    constexpr std::uint64_t kLitMask = (std::uint64_t{1} << kLitBits) - 1;
    constexpr std::uint64_t kDistMask = (std::uint64_t{1} << kDistBits) - 1;
    // Refilling to at least 56 bits, a whole byte at a time, without a
    // branch: the bits above bc are either zero or the very bits loaded
    // again, so or-ing the next 8 bytes in is always right.
    auto refill = [&] {
      bb |= load64(in) << bc;
      in += (63 - bc) >> 3;
      bc |= 56;
    };
    auto lookup = [&] {
      std::uint32_t e = lit[bb & kLitMask];
      if ((e & kLitSub) != 0) {
        e = lit[((e >> 12) & 0x1FFF) + ((bb >> kLitBits) & ((1U << ((e >> 8) & 15)) - 1))];
      }
      return e;
    };
    auto consume = [&](unsigned n) {
      bb >>= n;
      bc -= n;
    };
    const char* failure = nullptr;
    bool block_done = false;
    while (in < in_limit && op < op_limit) {
      refill();
      std::uint32_t e = lookup();
      if (static_cast<std::int32_t>(e) < 0) {
        op[0] = static_cast<Sym>((e >> 8) & 0xFF);
        op[1] = static_cast<Sym>((e >> 16) & 0xFF);
        op += 1 + ((e >> 30) & 1);
        consume(e & 0xFF);
        e = lookup();  // at least 41 bits left: a second entry needs 15
        if (static_cast<std::int32_t>(e) < 0) {
          op[0] = static_cast<Sym>((e >> 8) & 0xFF);
          op[1] = static_cast<Sym>((e >> 16) & 0xFF);
          op += 1 + ((e >> 30) & 1);
          consume(e & 0xFF);
          continue;
        }
        refill();  // a match takes up to 48 bits; the entry's bits stay put
      }
      if ((e & kLitExceptional) != 0) {
        if ((e & kLitEnd) != 0) {
          consume(e & 0xFF);
          block_done = true;
        } else {
          failure = kBadLitLenSymbol;
        }
        break;
      }
      consume(e & 0xFF);
      unsigned extra = (e >> 8) & 15;
      const std::size_t len = (e >> 16) + (bb & ((1U << extra) - 1));
      consume(extra);
      std::uint32_t d = dist[bb & kDistMask];
      if ((d & kDistSub) != 0) {
        d = dist[(d >> 16) + ((bb >> kDistBits) & ((1U << ((d >> 8) & 15)) - 1))];
      }
      if ((d & kDistInvalid) != 0) {
        failure = kBadDistSymbol;
        break;
      }
      consume(d & 0xFF);
      extra = (d >> 8) & 15;
      const std::size_t distance = (d >> 16) + (bb & ((1U << extra) - 1));
      consume(extra);
      if (distance > static_cast<std::size_t>(op - out)) {
        failure = kTooFarBack;
        break;
      }
      copy_match(op, distance, len);
      op += len;
    }
    in_next_ = static_cast<std::size_t>(in - input_.data());
    bits_ = bb;
    bit_count_ = bc;
    pos = static_cast<std::size_t>(op - out);
    if (failure != nullptr) {
      fail(failure);
      return Status::Error;
    }
    if (block_done) {
      mode_ = final_ ? Mode::End : Mode::Header;
      return Status::Boundary;
    }
  }
  return decode_slow(out, pos, end);
}

// One symbol at a time, every read bounded: the ends of the input and of the
// output.
template <class Sym>
Status DeflateDecoder::decode_slow(Sym* out, std::size_t& pos, std::size_t end) noexcept {
  for (;;) {
    if (pos == end) {
      return Status::OutputFull;
    }
    need(15);
    std::uint32_t e = lit_[bits_ & ((1U << kLitBits) - 1)];
    if ((e & kLitSub) != 0) {
      e = lit_[((e >> 12) & 0x1FFF) + ((bits_ >> kLitBits) & ((1U << ((e >> 8) & 15)) - 1))];
    }
    if (static_cast<std::int32_t>(e) < 0) {
      out[pos++] = static_cast<Sym>((e >> 8) & 0xFF);
      if ((e & kLitPair) == 0) {
        drop(e & 0xFF);
      } else if (pos < end) {
        out[pos++] = static_cast<Sym>((e >> 16) & 0xFF);
        drop(e & 0xFF);
      } else {
        drop((e >> 24) & 15);
      }
      if (overran()) {
        fail(kTruncated);
        return Status::Error;
      }
      continue;
    }
    if ((e & kLitExceptional) != 0) {
      if ((e & kLitEnd) == 0) {
        fail(overran() ? kTruncated : kBadLitLenSymbol);
        return Status::Error;
      }
      drop(e & 0xFF);
      if (overran()) {
        fail(kTruncated);
        return Status::Error;
      }
      mode_ = final_ ? Mode::End : Mode::Header;
      return Status::Boundary;
    }
    drop(e & 0xFF);
    const unsigned len_extra = (e >> 8) & 15;
    const std::size_t len = (e >> 16) + bits(len_extra);
    need(15);
    std::uint32_t d = dist_[bits_ & ((1U << kDistBits) - 1)];
    if ((d & kDistSub) != 0) {
      d = dist_[(d >> 16) + ((bits_ >> kDistBits) & ((1U << ((d >> 8) & 15)) - 1))];
    }
    if ((d & kDistInvalid) != 0) {
      fail(overran() ? kTruncated : kBadDistSymbol);
      return Status::Error;
    }
    drop(d & 0xFF);
    const std::size_t distance = (d >> 16) + bits((d >> 8) & 15);
    if (overran()) {
      fail(kTruncated);
      return Status::Error;
    }
    if (distance > pos) {
      fail(kTooFarBack);
      return Status::Error;
    }
    const std::size_t n = std::min(len, end - pos);
    for (std::size_t i = 0; i < n; ++i) {
      out[pos + i] = out[pos + i - distance];
    }
    pos += n;
    if (n < len) {
      copy_left_ = static_cast<std::uint32_t>(len - n);
      copy_dist_ = static_cast<std::uint32_t>(distance);
      return Status::OutputFull;
    }
  }
}

template <class Sym>
Status DeflateDecoder::run(Sym* out, std::size_t& pos, std::size_t end) noexcept {
  for (;;) {
    switch (mode_) {
      case Mode::Header:
        if (!reported_) {
          reported_ = true;
          return Status::Boundary;
        }
        reported_ = false;
        if (!read_header()) {
          return Status::Error;
        }
        break;
      case Mode::Stored:
        if (pos == end) {
          return Status::OutputFull;
        }
        if (!copy_stored(out, pos, end)) {
          return Status::Error;
        }
        break;
      case Mode::Huffman: {
        const Status s = decode_huffman(out, pos, end);
        if (s != Status::Boundary) {
          return s;
        }
        break;
      }
      case Mode::End: return Status::StreamEnd;
      case Mode::Failed: return Status::Error;
    }
  }
}

template Status DeflateDecoder::run<std::uint8_t>(std::uint8_t*, std::size_t&, std::size_t) noexcept;
template Status DeflateDecoder::run<std::uint16_t>(std::uint16_t*, std::size_t&, std::size_t) noexcept;

}  // namespace quarnel::inflate
