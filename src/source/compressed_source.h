#pragma once
// CompressedSource: the decompressed bytes of a gzip or zstd file as a
// ByteSource, so that every planner plans them unchanged, in decompressed
// offsets. Reads decompress from the index's checkpoints.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/io_error.h"
#include "source/byte_source.h"
#include "source/compressed_index.h"
#include "source/decode_cursor.h"

namespace quarnel {

// The spacing of checkpoints unless the host asks for another, and the least
// it may ask for. 8 MiB keeps a gzip index near 0.5% of a text file's
// compressed size (a window deflates to about 11 KiB) and adds at most 8 MiB
// of decoding to a range read.
inline constexpr std::uint64_t kDefaultSpacing = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kLeastSpacing = std::uint64_t{64} << 10;
// Pieces that decode on their own (BGZF blocks, zstd frames) make
// checkpoints of 28 bytes, so their indexes keep one at least every MiB: a
// plan's look at each target then decodes at most about that much.
inline constexpr std::uint64_t kPieceSpacing = std::uint64_t{1} << 20;

// The index of `file`, compressed as `form` (Gzip or Zstd), checking every
// byte of it, with checkpoints about `spacing` apart, on up to `threads`
// threads where the file's pieces allow. Errors: those of build_gzip_index
// and build_zstd_index.
Result<CompressedIndex> build_index(const ByteSource& file, Compression form, std::uint64_t spacing,
                                    std::uint64_t threads);

// All operations are const and may overlap, as ByteSource's must: reads take
// a cursor from a small pool (guarded by mutex_) and decode without the lock.
class CompressedSource final : public ByteSource {
 public:
  // Over `file` (the compressed bytes) and an index built from it. Errors:
  // Changed "the file changed since it was indexed: ..." when its size
  // or its first or last bytes differ from the index's; those of the reads.
  static Result<std::unique_ptr<CompressedSource>> open(std::unique_ptr<ByteSource> file,
                                                        std::shared_ptr<const CompressedIndex> index);

  CompressedSource(const CompressedSource&) = delete;
  CompressedSource& operator=(const CompressedSource&) = delete;
  ~CompressedSource() override = default;

  // The decompressed length the index holds.
  std::uint64_t len() const override;
  // Decompresses from the closest of the pooled cursors and the checkpoint
  // at or before `offset`, so a read at the end of the one before continues
  // it. Errors: those of the cursors, and Changed "the compressed stream
  // ends at decompressed byte N, before the M bytes it was indexed with: it
  // changed since it was indexed".
  Result<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override;
  std::optional<std::span<const std::uint8_t>> as_slice() const override { return std::nullopt; }

 private:
  CompressedSource(std::unique_ptr<ByteSource> file,
                   std::shared_ptr<const CompressedIndex> index) noexcept
      : file_(std::move(file)), index_(std::move(index)) {}
  Result<std::unique_ptr<DecodeCursor>> take(std::uint64_t offset) const;
  void give_back(std::unique_ptr<DecodeCursor> cursor) const;

  std::unique_ptr<ByteSource> file_;
  std::shared_ptr<const CompressedIndex> index_;
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<DecodeCursor>> idle_;  // guarded by mutex_
};

}  // namespace quarnel
