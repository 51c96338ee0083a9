#pragma once
// The index of a file made of pieces that each decompress on their own (BGZF
// blocks, zstd frames): the pieces are decompressed and checked on several
// threads, and a checkpoint is kept at the first piece that starts `spacing`
// or more bytes of output after the last. One body for every such form, so
// that a form only says where its pieces lie and how one decompresses.

#include <cstdint>
#include <memory>
#include <span>

#include "common/io_error.h"
#include "compressed/compressed_index.h"

namespace quarnel {

// One piece, found from the headers alone.
struct IndependentPiece {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // compressed bytes
  bool holds_data = true;  // false: nothing to decompress and no checkpoint (a zstd skippable frame)
};

// Decompresses pieces one after another for one thread, keeping its buffers
// from one piece to the next. Not thread-safe: each thread makes its own.
class PieceDecoder {
 public:
  PieceDecoder() = default;
  PieceDecoder(const PieceDecoder&) = delete;
  PieceDecoder& operator=(const PieceDecoder&) = delete;
  PieceDecoder(PieceDecoder&&) = delete;
  PieceDecoder& operator=(PieceDecoder&&) = delete;
  virtual ~PieceDecoder() = default;
  // The decompressed size of `piece` (holds_data), every check of the form
  // made; or the error that stops the index.
  virtual Result<std::uint64_t> decoded_size(const IndependentPiece& piece) = 0;
};

// Makes a decoder for one thread; called on that thread, and may throw
// std::bad_alloc, which reaches the caller of index_independent_pieces.
class PieceDecoderMaker {
 public:
  PieceDecoderMaker() = default;
  PieceDecoderMaker(const PieceDecoderMaker&) = delete;
  PieceDecoderMaker& operator=(const PieceDecoderMaker&) = delete;
  PieceDecoderMaker(PieceDecoderMaker&&) = delete;
  PieceDecoderMaker& operator=(PieceDecoderMaker&&) = delete;
  virtual ~PieceDecoderMaker() = default;
  virtual std::unique_ptr<PieceDecoder> make() const = 0;
};

// The checkpoints and decompressed size of a file tiled by `pieces` (not
// empty), decoded on up to `threads` threads (0 and 1: the calling thread),
// each taking a run of consecutive pieces. The first checkpoint is {0, 0};
// compression, fingerprint and spacing are left for the caller. Errors: the
// first piece's in file order whose decoder fails.
Result<CompressedIndex> index_independent_pieces(std::span<const IndependentPiece> pieces,
                                                 std::uint64_t spacing, std::uint64_t threads,
                                                 const PieceDecoderMaker& decoders);

}  // namespace quarnel
