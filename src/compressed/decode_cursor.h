#pragma once
// DecodeCursor: decompresses one compressed file forward from a checkpoint,
// for one thread at a time.

#include <cstdint>
#include <memory>
#include <span>

#include "common/io_error.h"
#include "compressed/compressed_index.h"
#include "source/byte_source.h"

namespace quarnel {

class DecodeCursor {
 public:
  DecodeCursor() = default;
  DecodeCursor(const DecodeCursor&) = delete;
  DecodeCursor& operator=(const DecodeCursor&) = delete;
  virtual ~DecodeCursor() = default;

  // The decompressed offset of the next byte read() gives.
  virtual std::uint64_t position() const noexcept = 0;
  // The decompressed offset up to which what read() gave has been checked
  // against what the compressed file carries: a gzip member's trailer, a
  // BGZF block's or zstd frame's own checks together with a checkpoint of
  // the index met where it claims to be (for a gzip member, with the count
  // and CRC-32 it claims), the end of the stream. It lags position() between
  // such points; compressed_source.h reads on to it.
  virtual std::uint64_t checked() const noexcept = 0;
  // Fills `out` with the next decompressed bytes and returns how many: fewer
  // only where the stream ends. Errors: InvalidData for a stream the
  // decompressor rejects or that ends early, Changed for one that no longer
  // matches the index (the file changed since it was indexed), those of the
  // file's reads. After an error the cursor is spent.
  virtual Result<std::uint64_t> read(std::span<std::uint8_t> out) = 0;
};

}  // namespace quarnel
