#include "source/byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "mmap/open_file.h"
#include "mmap/sys.h"

namespace quarnel {
namespace {

// The most one pread may ask for: larger counts are not portable (Linux caps a
// single transfer just below 2 GiB, and some systems refuse counts above
// INT_MAX outright).
constexpr std::uint64_t kMaxPreadBytes = 2147483647;

}  // namespace

// --- MmapSource -------------------------------------------------------------

Result<MmapSource> MmapSource::open(std::string_view path) {
  Result<MmapFile> file = MmapFile::open_path(path);
  if (!file) {
    return std::move(file).error();
  }
  // The planner reads from targets forward; read-ahead is what it wants.
  file.value().advise_sequential();
  return MmapSource(std::move(file).value());
}

std::uint64_t MmapSource::len() const { return file_.len(); }

Result<std::uint64_t> MmapSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  const std::span<const std::uint8_t> view = file_.as_slice();
  if (buf.empty() || offset >= view.size()) {
    return std::uint64_t{0};
  }
  const std::uint64_t n = std::min<std::uint64_t>(buf.size(), view.size() - offset);
  std::memcpy(buf.data(), view.data() + offset, n);
  return n;
}

std::optional<std::span<const std::uint8_t>> MmapSource::as_slice() const { return file_.as_slice(); }

// --- WindowedMmapSource -----------------------------------------------------

Result<WindowedMmapSource> WindowedMmapSource::open(std::string_view path, std::uint64_t window_bytes) {
  Result<WindowedMmapFile> file = WindowedMmapFile::open_path(path, window_bytes);
  if (!file) {
    return std::move(file).error();
  }
  return WindowedMmapSource(std::move(file).value());
}

std::uint64_t WindowedMmapSource::len() const { return file_.file_len(); }

Result<std::uint64_t> WindowedMmapSource::read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> buf) const {
  return file_.read_at(offset, buf);
}

std::optional<std::span<const std::uint8_t>> WindowedMmapSource::as_slice() const {
  return std::nullopt;
}

// --- PreadSource ------------------------------------------------------------

Result<PreadSource> PreadSource::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return IoError::invalid_input("file name contained an unexpected NUL byte");
  }
  // The bytes go to the system as given: a path need not be valid UTF-8.
  const std::string c_path(path);

  Result<OpenedFile> opened = open_for_reading(c_path.c_str(), kPositionedReadRules);
  if (!opened) {
    return std::move(opened).error();
  }
  return PreadSource(opened.value().size, std::move(opened.value().fd));
}

std::uint64_t PreadSource::len() const { return len_; }

Result<std::uint64_t> PreadSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const {
  if (buf.empty() || offset >= len_) {
    return std::uint64_t{0};
  }
  const std::uint64_t n = std::min<std::uint64_t>(buf.size(), len_ - offset);
  std::uint64_t total = 0;
  while (total < n) {
    const std::uint64_t ask = std::min(n - total, kMaxPreadBytes);
    // offset + total < len_, which came from st_size, so it fits an off_t.
    const ssize_t got =
        sys::calls().pread(file_.get(), buf.data() + total, ask, static_cast<off_t>(offset + total));
    if (got < 0) {
      // EINTR included: the caller decides whether an interrupted plan goes on.
      return IoError::from_errno(errno);
    }
    if (got == 0) {
      break;  // the file has shrunk since open
    }
    total += static_cast<std::uint64_t>(got);
  }
  return total;
}

std::optional<std::span<const std::uint8_t>> PreadSource::as_slice() const { return std::nullopt; }

}  // namespace quarnel
