#pragma once
// CompressedSource: the decompressed bytes of a gzip or zstd file as a
// ByteSource, so that every planner plans them unchanged, in decompressed
// offsets. Reads decompress from the index's checkpoints.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/io_error.h"
#include "compressed/compressed_index.h"
#include "compressed/compression_forms.h"
#include "compressed/decode_cursor.h"
#include "compressed/decode_limits.h"
#include "source/byte_source.h"

namespace quarnel {

// The threads worth counting a plan over `index` with, at most `threads`: a
// counting thread decodes from the checkpoint before its part, so with
// fewer checkpoints than threads (a zstd file of one frame has one), the
// extra threads would decode the same bytes again.
inline std::uint32_t counting_threads(const CompressedIndex& index, std::uint32_t threads) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(threads, index.checkpoints.size()));
}

// All operations are const and may overlap, as ByteSource's must: reads take
// a cursor from a small pool (guarded by mutex_) and decode without the lock.
class CompressedSource final : public ByteSource {
 public:
  // Over `file` (the compressed bytes) and an index built from it. Errors:
  // Changed "the file changed since it was indexed: ..." when its size
  // or its first or last bytes differ from the index's; those of the reads.
  //
  // With `checked_reads` (a range read for a host), every read decodes on
  // past its end to the next point where what it gave is checked
  // (DecodeCursor::checked: at most one checkpoint spacing further, for a
  // zstd file of one frame its end), so that no byte is returned that the
  // file does not vouch for; a version 1 index, whose block checkpoints
  // claim no CRC, reads on only at the stream's end. Without it (a plan's
  // many small reads) the cursors check what they pass, and only a read
  // that reaches the decompressed size reads on, to the stream's end.
  //
  // Every cursor decodes within `limits` (a zstd frame's window memory).
  static Result<std::unique_ptr<CompressedSource>> open(std::unique_ptr<ByteSource> file,
                                                        std::shared_ptr<const CompressedIndex> index,
                                                        bool checked_reads = false,
                                                        const DecodeLimits& limits = {});

  CompressedSource(const CompressedSource&) = delete;
  CompressedSource& operator=(const CompressedSource&) = delete;
  ~CompressedSource() override = default;

  // The decompressed length the index holds.
  std::uint64_t len() const override;
  // Decompresses from the closest of the pooled cursors and the checkpoint
  // at or before `offset`, so a read at the end of the one before continues
  // it. Errors: those of the cursors, and Changed "the compressed stream
  // ends at decompressed byte N, before the M bytes it was indexed with: it
  // changed since it was indexed", "the compressed stream goes on past
  // decompressed byte M, the size its index claims: ...".
  Result<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override;
  std::optional<std::span<const std::uint8_t>> as_slice() const override { return std::nullopt; }
  // A reader with a cursor of its own, which keeps the bytes from its last
  // view's start (and kKeptBehind bytes before what it decoded last) to
  // lend again: a view that starts there or later decodes nothing twice, so
  // a plan, whose views move forward, decodes each byte at most once
  // whatever its count of targets. A view that starts further on decodes on
  // to it, or from the checkpoint at or before it where that lies past
  // what was decoded; one that starts before what is kept decodes again
  // from its checkpoint. Errors: those of read_at.
  std::unique_ptr<ViewReader> reader(const ReadPlan& plan) const override;
  std::uint64_t decode_starts() const noexcept override { return index_->checkpoints.size(); }

  // The decompressed bytes this source's reads and readers have decoded so
  // far, skipped ones included: what the tests hold a plan's cost to.
  std::uint64_t decoded_bytes() const noexcept { return decoded_.load(std::memory_order_relaxed); }

  // How far before the last byte it decoded a reader keeps what it decoded:
  // a walk steps back by a delimiter's length less one, and a plan looks
  // back by the delimiter's length from a target its count has reached.
  static constexpr std::uint64_t kKeptBehind = std::uint64_t{64} << 10;

 private:
  class Reader;
  CompressedSource(std::unique_ptr<ByteSource> file, std::shared_ptr<const CompressedIndex> index,
                   bool checked_reads, const DecodeLimits& limits) noexcept
      : file_(std::move(file)),
        index_(std::move(index)),
        checked_reads_(checked_reads),
        limits_(limits) {}
  Result<std::unique_ptr<DecodeCursor>> take(std::uint64_t offset) const;
  Result<bool> read_on(DecodeCursor& cursor, std::uint64_t through) const;
  void give_back(std::unique_ptr<DecodeCursor> cursor) const;
  // cursor.read(out), counted in decoded_.
  Result<std::uint64_t> decode(DecodeCursor& cursor, std::span<std::uint8_t> out) const;
  // The error of a stream that ended at `position`, before len().
  IoError short_stream(std::uint64_t position) const;

  std::unique_ptr<ByteSource> file_;
  std::shared_ptr<const CompressedIndex> index_;
  bool checked_reads_;
  DecodeLimits limits_;
  mutable std::mutex mutex_;
  mutable std::vector<std::unique_ptr<DecodeCursor>> idle_;  // guarded by mutex_
  mutable std::atomic<std::uint64_t> decoded_{0};
};

}  // namespace quarnel
