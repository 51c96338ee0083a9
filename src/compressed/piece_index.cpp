/*
 * Cuts the pieces into consecutive runs and measures their decompressed sizes in parallel, each
 * part writing only its own PartResult, so the workers share no mutable result. A serial pass then
 * walks the results in file order, summing sizes into output offsets and placing checkpoints. It
 * has to wait for run_parts, because an offset depends on the sizes of all earlier pieces.
 */
#include "compressed/piece_index.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/fork_join.h"

namespace quarnel {
namespace {

struct PartResult {
  std::vector<std::uint64_t> sizes;  // decompressed, per piece
  std::optional<IoError> error;
};

// Decodes a run of pieces and notes their sizes; stops at the first that fails.
void decode_run(std::span<const IndependentPiece> pieces, const PieceDecoderMaker& decoders,
                PartResult& result) {
  std::unique_ptr<PieceDecoder> decoder = decoders.make();
  for (const IndependentPiece& piece : pieces) {
    if (!piece.holds_data) {
      // The 0 keeps sizes in step with the pieces, which the serial pass counts with p.
      result.sizes.push_back(0);
      continue;
    }
    Result<std::uint64_t> size = decoder->decoded_size(piece);
    if (!size) {
      result.error = std::move(size).error();
      return;
    }
    result.sizes.push_back(size.value());
  }
}

}  // namespace

Result<CompressedIndex> index_independent_pieces(std::span<const IndependentPiece> pieces,
                                                 std::uint64_t spacing, std::uint64_t threads,
                                                 const PieceDecoderMaker& decoders) {
  // The upper bound of clamp must not be below 1, hence the need for a piece.
  const std::uint64_t parts =
      std::clamp<std::uint64_t>(std::min(threads, online_processors()), 1, pieces.size());
  std::vector<PartResult> results(parts);
  run_parts(parts, [&](std::uint64_t i) {
    // 10 pieces in 4 parts give the bounds 0, 2, 5, 7, 10, without gap or overlap.
    const std::uint64_t first = pieces.size() * i / parts;
    const std::uint64_t last = pieces.size() * (i + 1) / parts;
    decode_run(pieces.subspan(first, last - first), decoders, results[i]);
  });
  CompressedIndex index;
  index.checkpoints.push_back(Checkpoint{});
  std::uint64_t out = 0;
  std::uint64_t last_point = 0;
  std::uint64_t p = 0;
  for (PartResult& part : results) {
    if (part.error) {
      return std::move(*part.error);
    }
    for (const std::uint64_t size : part.sizes) {
      // With spacing 100 and pieces of 60 bytes, the third gets a checkpoint, at output 120.
      if (out - last_point >= spacing && pieces[p].holds_data) {
        index.checkpoints.push_back(
            Checkpoint{pieces[p].offset * 8, out, CheckpointKind::PieceStart, 0, {}});
        last_point = out;
      }
      out += size;
      ++p;
    }
  }
  index.decompressed_size = out;
  return index;
}

}  // namespace quarnel
