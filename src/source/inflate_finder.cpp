#include "source/inflate_finder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "source/inflate_decoder.h"

namespace quarnel::inflate {
namespace {

// 57 bits from bit offset `bit` on (zeros past the end).
std::uint64_t peek(std::span<const std::uint8_t> input, std::uint64_t bit) noexcept {
  const std::uint64_t byte = bit / 8;
  std::uint64_t v = 0;
  if (byte + 8 <= input.size()) {
    std::memcpy(&v, input.data() + byte, 8);
  } else if (byte < input.size()) {
    std::memcpy(&v, input.data() + byte, input.size() - byte);
  }
  return v >> (bit % 8);
}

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
    Inflater inflater(input_, bit, /*strict=*/true);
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
  for (std::uint64_t b = from_bit; b < to_bit; ++b) {
    if (b % 8 == 0) {
      const std::uint64_t q = b / 8;
      if (q + 4 <= input.size()) {
        const unsigned len = input[q] | (unsigned{input[q + 1]} << 8);
        const unsigned nlen = input[q + 2] | (unsigned{input[q + 3]} << 8);
        const std::uint64_t next = (q + 4 + len) * 8;
        if (len == (~nlen & 0xFFFFU) && next < to_bit) {
          after_stored.insert(std::upper_bound(after_stored.begin(), after_stored.end(), next), next);
        }
      }
      if (!after_stored.empty() && after_stored.front() == b) {
        after_stored.erase(std::remove(after_stored.begin(), after_stored.end(), b), after_stored.end());
        if (trial.passes(b)) {
          return b;
        }
        continue;
      }
    }
    // A dynamic header: BTYPE 2, at most 286 and 30 codes, and a complete
    // code-length code (its Kraft sum, in units of 2^-7, is exactly 1). These
    // few shifts turn down nearly every offset before a decoder is made.
    const std::uint64_t head = peek(input, b);
    if (((head >> 1) & 3) != 2 || ((head >> 3) & 31) > 29 || ((head >> 8) & 31) > 29) {
      continue;
    }
    const unsigned ncode = static_cast<unsigned>((head >> 13) & 15) + 4;
    const std::uint64_t lens = peek(input, b + 17);
    unsigned kraft = 0;
    for (unsigned i = 0; i < ncode; ++i) {
      const unsigned len = static_cast<unsigned>((lens >> (3 * i)) & 7);
      kraft += len == 0 ? 0 : 128U >> len;
    }
    if (kraft == 128 && trial.passes(b)) {
      return b;
    }
  }
  return kNoBlock;
}

}  // namespace quarnel::inflate
