#pragma once
// CompressedFeed: the compressed bytes of a file read forward in pieces, the
// input every decompressor of a form takes, whatever reads the file.

#include <cstdint>
#include <memory>
#include <span>

#include "common/io_error.h"
#include "source/byte_source.h"

namespace quarnel {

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

}  // namespace quarnel
