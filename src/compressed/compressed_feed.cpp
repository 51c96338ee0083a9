/*
 * Reads a compressed file front to back through one buffer, so each piece handed out is
 * overwritten by the next call.
 */
#include "compressed/compressed_feed.h"

#include <algorithm>
#include <string>

namespace quarnel {

Result<std::span<const std::uint8_t>> CompressedFeed::next() {
  const std::uint64_t len = file_.len();
  if (next_ >= len) {
    return std::span<const std::uint8_t>();
  }
  const std::uint64_t want = std::min(kFeedBytes, len - next_);
  Result<std::uint64_t> got = read_fully(file_, next_, std::span(buf_.get(), want));
  if (!got) {
    return std::move(got).error();
  }
  // Only a count of 0 is an error: a shorter piece than asked for is still handed out, and next_
  // moves by what arrived.
  if (got.value() == 0) {
    return IoError::changed("the compressed file ended at byte " + std::to_string(next_) +
                            ", before its length " + std::to_string(len) +
                            ": it changed since it was opened");
  }
  next_ += got.value();
  return std::span<const std::uint8_t>(buf_.get(), got.value());
}

}  // namespace quarnel
