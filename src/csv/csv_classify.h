#pragma once
// The scan's byte classifiers, for AVX2, SSE2 and portable code chosen at run
// time: 64 bytes at a time, one mask per stable state of a CsvMachine of the
// bytes that leave it. (csv_needs_machine, declared in csv_machine.h, is the
// other classifier: whether any byte needs the machine at all.)

#include <bit>
#include <cstdint>

#include "csv/csv_machine.h"
#include "csv/csv_parity.h"

namespace quarnel::csv_classify {

struct BlockMasks {
  std::uint64_t base = kNoRecordEnd;  // offset of the block in the scanned span
  std::uint64_t bits[CsvMachine::kMaxStable] = {};
  bool dense = false;  // so many special bytes that stepping through each is quicker
};

// A block with this many special bytes (one in four) is stepped through byte
// by byte: looking for the next special byte would mostly find the next byte,
// at the price of a branch that the processor cannot predict.
constexpr int kDenseBlock = 16;

// The masks of the n < 64 (or any n) bytes at p, one byte at a time.
void masks_plain(const CsvMachine& m, const std::uint8_t* p, std::uint64_t n, BlockMasks& out);

// The masks of the 64 bytes at p.
using MaskFn = void (*)(const CsvMachine&, const std::uint8_t*, BlockMasks&);
void masks64_plain(const CsvMachine& m, const std::uint8_t* p, BlockMasks& out);
// The fastest of them on this processor.
MaskFn pick_masks() noexcept;

// Fills `out` for the block of the span at `base`: 64 bytes through `full`,
// a shorter tail byte by byte.
struct Classifier {
  const CsvMachine& machine;
  const std::uint8_t* data;
  std::uint64_t size;
  MaskFn full;
  ParityPassFn parity;

  void load(std::uint64_t base, BlockMasks& out) const {
    out.base = base;
    if (size - base >= 64) {
      full(machine, data + base, out);
    } else {
      masks_plain(machine, data + base, size - base, out);
    }
    std::uint64_t any = 0;
    for (int k = 0; k < machine.stable_count_; ++k) {
      any |= out.bits[k];
    }
    out.dense = std::popcount(any) >= kDenseBlock;
  }
};

}  // namespace quarnel::csv_classify
