#include "deflate/block_finder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "deflate/deflate_decoder.h"

namespace quarnel::inflate {
namespace {

// The Kraft sums of four 3-bit code lengths, in units of 2^-7.
constexpr auto kKraft = [] {
  std::array<std::uint16_t, 4096> t{};
  for (unsigned v = 0; v < 4096; ++v) {
    for (unsigned i = 0; i < 4; ++i) {
      const unsigned len = (v >> (3 * i)) & 7;
      t[v] = static_cast<std::uint16_t>(t[v] + (len == 0 ? 0 : 128U >> len));
    }
  }
  return t;
}();

// Output decoded with placeholders before a trial counts as passed: far
// more than a chance header ever gets through.
constexpr std::size_t kTrialOutput = std::size_t{1} << 18;

class Trial {
 public:
  explicit Trial(std::span<const std::uint8_t> input) : input_(input), out_(kWindowSize + kTrialOutput) {
    for (std::size_t i = 0; i < kWindowSize; ++i) {
      out_[i] = static_cast<std::uint16_t>(kMarkerBase + i);
    }
  }

  // Whether the data from `bit` on decodes as two whole blocks, or up to the
  // stream's end, or to a full buffer.
  bool passes(std::uint64_t bit) {
    DeflateDecoder inflater(input_, bit, /*strict=*/true);
    std::size_t pos = kWindowSize;
    int boundaries = 0;
    for (;;) {
      switch (inflater.run(out_.data(), pos, out_.size())) {
        case Status::Boundary:
          if (++boundaries == 3) {
            return true;
          }
          break;
        case Status::OutputFull:
        case Status::StreamEnd: return true;
        case Status::Error: return false;
      }
    }
  }

 private:
  std::span<const std::uint8_t> input_;
  std::vector<std::uint16_t> out_;
};

}  // namespace

std::uint64_t find_block_start(std::span<const std::uint8_t> input, std::uint64_t from_bit,
                               std::uint64_t to_bit) {
  to_bit = std::min<std::uint64_t>(to_bit, std::uint64_t{input.size()} * 8);
  Trial trial(input);
  // Blocks that follow a stored block, found at its length fields, up to
  // 64 KiB ahead of the scan.
  std::vector<std::uint64_t> after_stored;
  for (std::uint64_t byte = from_bit / 8; byte * 8 < to_bit; ++byte) {
    // The 16 bytes from here cover a dynamic header's first 74 bits at each
    // of the 8 offsets in this byte.
    std::uint8_t bytes[16] = {};
    std::memcpy(bytes, input.data() + byte, std::min<std::size_t>(16, input.size() - byte));
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, bytes, 8);
    std::memcpy(&high, bytes + 8, 8);
    unsigned first = 0;
    if (byte * 8 < from_bit) {
      first = static_cast<unsigned>(from_bit % 8);
    } else {
      const unsigned len = static_cast<unsigned>(low & 0xFFFF);
      const unsigned nlen = static_cast<unsigned>((low >> 16) & 0xFFFF);
      const std::uint64_t next = (byte + 4 + len) * 8;
      if (len == (~nlen & 0xFFFFU) && byte + 4 <= input.size() && next < to_bit) {
        after_stored.insert(std::upper_bound(after_stored.begin(), after_stored.end(), next), next);
      }
      if (!after_stored.empty() && after_stored.front() == byte * 8) {
        after_stored.erase(std::remove(after_stored.begin(), after_stored.end(), byte * 8),
                           after_stored.end());
        if (trial.passes(byte * 8)) {
          return byte * 8;
        }
        first = 1;
      }
    }
    for (unsigned shift = first; shift < 8 && byte * 8 + shift < to_bit; ++shift) {
      // A dynamic header: BTYPE 2, at most 286 and 30 codes, and a complete
      // code-length code (its Kraft sum, in units of 2^-7, is exactly 1,
      // added four lengths at a time from a table). These few operations
      // turn down nearly every offset before a decoder is made.
      const std::uint64_t head = low >> shift;
      if (((head >> 1) & 3) != 2 || ((head >> 3) & 31) > 29 || ((head >> 8) & 31) > 29) {
        continue;
      }
      const unsigned ncode = static_cast<unsigned>((head >> 13) & 15) + 4;
      const unsigned at = 17 + shift;  // the lengths' first bit, < 25
      const std::uint64_t lens =
          ((low >> at) | (high << (64 - at))) & ((std::uint64_t{1} << (3 * ncode)) - 1);
      const unsigned kraft = kKraft[lens & 0xFFF] + kKraft[(lens >> 12) & 0xFFF] +
                             kKraft[(lens >> 24) & 0xFFF] + kKraft[(lens >> 36) & 0xFFF] +
                             kKraft[(lens >> 48) & 0xFFF];
      const std::uint64_t b = byte * 8 + shift;
      if (kraft == 128 && trial.passes(b)) {
        return b;
      }
    }
  }
  return kNoBlock;
}

}  // namespace quarnel::inflate
