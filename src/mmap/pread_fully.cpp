#include "mmap/pread_fully.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>

#include "mmap/sys.h"

namespace quarnel {
namespace {

// The most one pread may ask for: larger counts are not portable (Linux caps a
// single transfer just below 2 GiB, and some systems refuse counts above
// INT_MAX outright).
constexpr std::uint64_t kMaxPreadBytes = 2147483647;

}  // namespace

Result<std::uint64_t> pread_fully(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::uint64_t total = 0;
  while (total < buf.size()) {
    const std::uint64_t ask = std::min<std::uint64_t>(buf.size() - total, kMaxPreadBytes);
    const ssize_t got = sys::calls().pread(fd, buf.data() + total, static_cast<std::size_t>(ask),
                                           static_cast<off_t>(offset + total));
    if (got < 0) {
      return IoError::from_errno(errno);
    }
    if (got == 0) {
      break;  // the file has shrunk since open
    }
    total += static_cast<std::uint64_t>(got);
  }
  return total;
}

}  // namespace quarnel
