/*
 * Fills a read by asking the host's callback again and again for the gap still open after the
 * bytes already placed, and turns an answer it cannot use into an error that names the offset.
 */
#include "source/callback_source.h"

#include <algorithm>
#include <string>

namespace quarnel {

Result<std::uint64_t> CallbackSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  if (buf.empty() || offset >= size_) {
    return std::uint64_t{0};
  }
  // Cannot wrap, since offset < size_ here. With size_ 100, offset 90 and a 64-byte buf, want is
  // 10.
  const std::uint64_t want = std::min<std::uint64_t>(buf.size(), size_ - offset);
  std::uint64_t got = 0;
  while (got < want) {
    const std::uint64_t ask = want - got;
    // Zero again on every pass, so a callback that returns 0 without storing a count is met as an
    // empty answer below.
    std::uint64_t n = 0;
    const std::int32_t status = read_(context_, offset + got, ask, buf.data() + got, &n);
    if (status != 0) {
      return IoError::other("read callback failed with status " + std::to_string(status) + " reading " +
                            std::to_string(ask) + " bytes at offset " + std::to_string(offset + got));
    }
    if (n > ask) {
      return IoError::invalid_input("read callback reported " + std::to_string(n) +
                                    " bytes for a read of " + std::to_string(ask) + " bytes at offset " +
                                    std::to_string(offset + got));
    }
    // A host that keeps answering nothing would hold the plan forever; the
    // size it gave says there is more.
    if (n == 0) {
      return IoError::changed("read callback returned no bytes at offset " +
                              std::to_string(offset + got) + ", before the size " +
                              std::to_string(size_));
    }
    got += n;
  }
  return got;
}

}  // namespace quarnel
