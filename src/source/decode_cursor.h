#pragma once
// DecodeCursor: decompresses one compressed file forward from a checkpoint,
// for one thread at a time.

#include <cstdint>
#include <memory>
#include <span>

#include "common/io_error.h"
#include "source/byte_source.h"
#include "source/compressed_index.h"

namespace quarnel {

class DecodeCursor {
 public:
  DecodeCursor() = default;
  DecodeCursor(const DecodeCursor&) = delete;
  DecodeCursor& operator=(const DecodeCursor&) = delete;
  virtual ~DecodeCursor() = default;

  // The decompressed offset of the next byte read() gives.
  virtual std::uint64_t position() const noexcept = 0;
  // Fills `out` with the next decompressed bytes and returns how many: fewer
  // only where the stream ends. Errors: InvalidData for a stream the
  // decompressor rejects or that ends early, Changed for one that no longer
  // matches the index (the file changed since it was indexed), those of the
  // file's reads. After an error the cursor is spent.
  virtual Result<std::uint64_t> read(std::span<std::uint8_t> out) = 0;
};

// Forward reads of the compressed bytes from `from` to the end of the file,
// in pieces of up to kFeedBytes, for a decompressor's input.
class CompressedFeed {
 public:
  static constexpr std::uint64_t kFeedBytes = 256 << 10;
  CompressedFeed(const ByteSource& file, std::uint64_t from)
      : file_(file), next_(from), buf_(std::make_unique<std::uint8_t[]>(kFeedBytes)) {}
  // The next piece; empty at the end of the file. A file shorter than its
  // length at open is Changed "the compressed file ended at byte N,
  // before its length Z: it changed since it was opened".
  Result<std::span<const std::uint8_t>> next();
  // The offset just past the last piece handed out.
  std::uint64_t offset() const noexcept { return next_; }
  bool at_end() const noexcept { return next_ >= file_.len(); }

 private:
  const ByteSource& file_;
  std::uint64_t next_;
  std::unique_ptr<std::uint8_t[]> buf_;
};

// A cursor over `file` (the compressed bytes; it may outlive neither) that
// starts at `point` of `index`.
Result<std::unique_ptr<DecodeCursor>> open_cursor(const ByteSource& file, const CompressedIndex& index,
                                                  const Checkpoint& point);

}  // namespace quarnel
