#pragma once
// A raw deflate decoder (RFC 1951) over a byte span: no I/O, no threads, no
// allocation, and no exception. It starts at any block header, given as a
// bit offset, and decodes into the caller's buffer of 8-bit bytes or of
// 16-bit symbols; the 16-bit form lets a caller that does not know the 32 KiB
// before its start put placeholders there (values from kMarkerBase up) and
// resolve them later, since a back-reference copies symbols as they are.
//
// The caller owns the buffer: out[0, pos) is the history that matches may
// reach back into (at most kWindowSize is ever needed; a distance beyond pos
// is an error), and run() writes from pos on, up to end. It may write scratch
// values up to end past the last symbol it reports, never beyond end. When
// the buffer is full, the caller keeps what it needs, moves the last
// kWindowSize symbols to the front, and calls run() again.
//
// run() returns at every block header it stands before (including the one
// it starts at), so that a caller can note the block's bit offset and its
// decompressed offset, or stop there; calling run() again decodes the block.
// Every malformed input is an Error with a fixed text; nothing is read
// outside the input span.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quarnel::inflate {

inline constexpr std::size_t kWindowSize = 32768;
// The largest ratio deflate reaches (258 bytes from a few bits, repeated).
inline constexpr std::uint64_t kMaxRatio = 1032;
// Placeholders for the unknown window are kMarkerBase + i, where i indexes the
// 32 KiB before the start (kWindowSize - 1 is the byte just before it).
inline constexpr std::uint16_t kMarkerBase = 256;
// The error of a copy from before the stream's start; the index builder
// reports the same for a placeholder that stands for such a byte.
inline constexpr const char* kTooFarBack = "corrupt deflate data: distance too far back";

enum class Status {
  Boundary,    // before a block header: bit_position() is where it starts
  OutputFull,  // pos == end; slide the buffer and call again
  StreamEnd,   // after the final block: bit_position() is where the data ends
  Error,       // error() says why; the decoder stays failed
};

class DeflateDecoder {
 public:
  // Decodes from bit `start_bit` of `input` (bit 0 is the lowest bit of
  // input[0]), which must be a block header. With `strict`, Huffman codes that
  // deflate allows but common encoders never write (an incomplete code of
  // one symbol) are refused too: the block finder uses it to tell real block
  // headers from chance ones.
  DeflateDecoder(std::span<const std::uint8_t> input, std::uint64_t start_bit,
                 bool strict = false) noexcept;

  DeflateDecoder(const DeflateDecoder&) = delete;
  DeflateDecoder& operator=(const DeflateDecoder&) = delete;
  DeflateDecoder(DeflateDecoder&&) = delete;
  DeflateDecoder& operator=(DeflateDecoder&&) = delete;
  ~DeflateDecoder() = default;

  // Decodes into out[pos, end) until one of the Status events; see above.
  // Sym is std::uint8_t or std::uint16_t.
  template <class Sym>
  Status run(Sym* out, std::size_t& pos, std::size_t end) noexcept;

  // The offset, in bits from the start of the input, of the next bit to be
  // decoded: exact at Boundary and StreamEnd.
  std::uint64_t bit_position() const noexcept { return (in_next_ + phantom_) * 8 - bit_count_; }

  // After Boundary: whether the block that starts there was the final one is
  // not yet known; after StreamEnd, true.
  bool finished() const noexcept { return mode_ == Mode::End; }

  // The reason of an Error; nullptr otherwise.
  const char* error() const noexcept { return error_; }

 private:
  enum class Mode : std::uint8_t { Header, Stored, Huffman, End, Failed };

  // The bit reader: bits_ holds bit_count_ bits, lowest first; beyond the
  // input it is fed zero bytes (counted in phantom_), so that a truncated
  // stream is found by position, not by a test at every read.
  void need(unsigned n) noexcept;
  std::uint32_t bits(unsigned n) noexcept;  // n <= 32, after need(n)
  void drop(unsigned n) noexcept {
    bits_ >>= n;
    bit_count_ -= n;
  }
  bool overran() const noexcept { return phantom_ != 0 && bit_position() > input_.size() * 8; }

  bool fail(const char* why) noexcept;
  bool read_header() noexcept;
  bool read_dynamic_tables() noexcept;
  template <class Sym>
  bool copy_stored(Sym* out, std::size_t& pos, std::size_t end) noexcept;
  template <class Sym>
  Status decode_huffman(Sym* out, std::size_t& pos, std::size_t end) noexcept;
  template <class Sym>
  Status decode_slow(Sym* out, std::size_t& pos, std::size_t end) noexcept;

 public:
  // Table sizes, public for the table builder in the .cpp file. The
  // literal/length table is indexed by 11 bits first, the distance table by 10;
  // longer codes go through a second level. The second levels' sizes are
  // bounds for complete codes (each second-level table holds at least two
  // codes of its prefix).
  static constexpr unsigned kLitBits = 11;
  static constexpr unsigned kDistBits = 10;
  static constexpr std::size_t kLitTableSize = (std::size_t{1} << kLitBits) + std::size_t{144} * 16;
  static constexpr std::size_t kDistTableSize = (std::size_t{1} << kDistBits) + std::size_t{15} * 32;

 private:
  std::span<const std::uint8_t> input_;
  std::size_t in_next_;  // next input byte to load
  std::size_t phantom_ = 0;
  std::uint64_t bits_ = 0;
  unsigned bit_count_ = 0;
  Mode mode_ = Mode::Header;
  bool strict_;
  bool final_ = false;
  bool reported_ = false;  // the Boundary of the header ahead was returned
  std::uint32_t stored_left_ = 0;
  std::uint32_t copy_left_ = 0;  // a match cut short by a full buffer
  std::uint32_t copy_dist_ = 0;
  const char* error_ = nullptr;
  const std::uint32_t* lit_ = nullptr;  // lit_table_ or the fixed code's
  const std::uint32_t* dist_ = nullptr;
  std::uint32_t lit_table_[kLitTableSize];
  std::uint32_t dist_table_[kDistTableSize];
};

extern template Status DeflateDecoder::run<std::uint8_t>(std::uint8_t*, std::size_t&,
                                                         std::size_t) noexcept;
extern template Status DeflateDecoder::run<std::uint16_t>(std::uint16_t*, std::size_t&,
                                                          std::size_t) noexcept;

}  // namespace quarnel::inflate
