#include "source/byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "mmap/open_file.h"
#include "mmap/sys.h"
#include "scanner/internal_error.h"
#include "scanner/scanner.h"

namespace quarnel {
namespace {

// The most one pread may ask for: larger counts are not portable (Linux caps a
// single transfer just below 2 GiB, and some systems refuse counts above
// INT_MAX outright).
constexpr std::uint64_t kMaxPreadBytes = 2147483647;

// Reads through a buffer of its own with read_pieces.
class BufferedPieceReader final : public PieceReader {
 public:
  BufferedPieceReader(const ByteSource& source, std::uint64_t buffer_len)
      : source_(source),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(buffer_len)),
        len_(buffer_len) {}

  Result<bool> visit(std::uint64_t from, std::uint64_t to,
                     const std::function<void(std::span<const std::uint8_t>)>& each) override {
    return read_pieces(source_, from, to, std::span<std::uint8_t>(buffer_.get(), len_), each);
  }

 private:
  const ByteSource& source_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t len_;
};

// Reads straight from a window of its own, mapped afresh whenever the next
// byte lies outside it: no copy, and no lock shared with other readers.
class WindowPieceReader final : public PieceReader {
 public:
  explicit WindowPieceReader(const WindowedMmapFile& file) : file_(file) {}
  WindowPieceReader(const WindowPieceReader&) = delete;
  WindowPieceReader& operator=(const WindowPieceReader&) = delete;
  WindowPieceReader(WindowPieceReader&&) = delete;
  WindowPieceReader& operator=(WindowPieceReader&&) = delete;
  ~WindowPieceReader() override { release(); }

  Result<bool> visit(std::uint64_t from, std::uint64_t to,
                     const std::function<void(std::span<const std::uint8_t>)>& each) override {
    to = std::min(to, file_.file_len());
    while (from < to) {
      if (!view_ || from < view_->offset || from >= view_->offset + view_->len) {
        release();
        Result<WindowView> mapped = file_.map_window(from);
        if (!mapped) {
          return std::move(mapped).error();
        }
        view_ = mapped.value();
      }
      const std::uint64_t n = std::min(to, view_->offset + view_->len) - from;
      each(std::span<const std::uint8_t>(view_->ptr + (from - view_->offset), n));
      from += n;
    }
    return true;
  }

 private:
  void release() noexcept {
    if (view_) {
      WindowedMmapFile::unmap_window(*view_);
      view_.reset();
    }
  }

  const WindowedMmapFile& file_;
  std::optional<WindowView> view_;
};

}  // namespace

Result<std::uint64_t> read_fully(const ByteSource& source, std::uint64_t offset,
                                 std::span<std::uint8_t> buf) {
  std::uint64_t filled = 0;
  while (filled < buf.size()) {
    Result<std::uint64_t> got = source.read_at(offset + filled, buf.subspan(filled));
    if (!got) {
      return std::move(got).error();
    }
    if (got.value() == 0) {
      break;
    }
    if (got.value() > buf.size() - filled) {
      // Searching past what was placed would read beyond the caller's buffer.
      throw InternalError("byte source reported more bytes than its buffer holds");
    }
    filled += got.value();
  }
  return filled;
}

Result<bool> read_pieces(const ByteSource& source, std::uint64_t from, std::uint64_t to,
                         std::span<std::uint8_t> buf,
                         const std::function<void(std::span<const std::uint8_t>)>& each) {
  while (from < to) {
    const std::uint64_t want = std::min<std::uint64_t>(to - from, buf.size());
    Result<std::uint64_t> got = read_fully(source, from, buf.first(want));
    if (!got) {
      return std::move(got).error();
    }
    if (got.value() == 0) {
      break;
    }
    each(buf.first(got.value()));
    from += got.value();
  }
  return true;
}

std::unique_ptr<PieceReader> ByteSource::piece_reader(std::uint64_t buffer_len) const {
  return std::make_unique<BufferedPieceReader>(*this, std::max<std::uint64_t>(buffer_len, 1));
}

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

void prefetch_partition_targets(const MmapFile& file, std::uint64_t requested_partitions) noexcept {
  const std::uint64_t length = file.len();
  if (length == 0 || requested_partitions < 2) {
    return;
  }
  const std::uint64_t count = std::min(requested_partitions, length);
  if (length / count < kSparseSpacing || file.resident(partition_target(length, 1, count) - 1)) {
    return;
  }
  for (std::uint64_t j = 1; j < count; ++j) {
    const std::uint64_t t = partition_target(length, j, count);
    file.advise_willneed(t - 1, 1 + kPrefetchAfter);
  }
}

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

std::unique_ptr<PieceReader> WindowedMmapSource::piece_reader(std::uint64_t /*buffer_len*/) const {
  return std::make_unique<WindowPieceReader>(file_);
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
