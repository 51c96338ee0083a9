#include "mmap/windowed_mmap_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "mmap/mmap_file.h"
#include "mmap/open_file.h"
#include "mmap/sys.h"

namespace quarnel {

Result<WindowedMmapFile> WindowedMmapFile::open_path(std::string_view path, std::uint64_t window_bytes) {
  if (window_bytes < kWindowAlign) {
    return IoError::invalid_input("window_bytes must be at least 64 KiB");
  }
  Result<std::string> c_path = nul_terminated_path(path);
  if (!c_path) {
    return std::move(c_path).error();
  }

  Result<OpenedFile> opened = open_for_reading(c_path.value().c_str(), kWindowedMappingRules);
  if (!opened) {
    return std::move(opened).error();
  }
  OpenedFile& file = opened.value();
  return WindowedMmapFile(std::move(file.fd), file.size, window_bytes);
}

WindowedMmapFile::WindowedMmapFile(UniqueFd fd, std::uint64_t file_len, std::uint64_t window_bytes)
    : shared_(std::make_unique<Shared>()),
      file_len_(file_len),
      window_bytes_(window_bytes),
      fd_(std::move(fd)) {}

WindowedMmapFile& WindowedMmapFile::operator=(WindowedMmapFile&& other) noexcept {
  if (this != &other) {
    // Handing what this held to a temporary releases its window and
    // descriptor exactly as destruction does.
    WindowedMmapFile retired(std::move(*this));
    shared_ = std::move(other.shared_);
    file_len_ = other.file_len_;
    window_bytes_ = other.window_bytes_;
    fd_ = std::move(other.fd_);
  }
  return *this;
}

WindowedMmapFile::~WindowedMmapFile() {
  if (!shared_) {
    return;  // moved from: owns nothing
  }
  std::optional<WindowView> view;
  {
    std::lock_guard<std::mutex> guard(shared_->lock);
    view = std::exchange(shared_->view, std::nullopt);
  }
  if (view) {
    (void)sys::calls().munmap(view->ptr, static_cast<std::size_t>(view->len));
  }
  // fd_ closes after this body, and the lock goes with shared_ after that.
}

Result<std::uint64_t> WindowedMmapFile::read_at(std::uint64_t offset,
                                                std::span<std::uint8_t> buf) const {
  if (buf.empty() || offset >= file_len_) {
    return std::uint64_t{0};
  }
  if (!shared_) {
    return IoError::from_errno(EBADF);  // moved from: there is no file behind it
  }
  const std::uint64_t n = std::min<std::uint64_t>(buf.size(), file_len_ - offset);

  // Held over the test, the copy and the replacement, so that no reader ever
  // copies from a window that another is unmapping.
  std::lock_guard<std::mutex> guard(shared_->lock);
  std::optional<WindowView>& view = shared_->view;

  // offset + n <= file_len and view->offset + view->len <= file_len: no overflow.
  if (view && view->offset <= offset && offset + n <= view->offset + view->len) {
    std::memcpy(buf.data(), view->ptr + (offset - view->offset), static_cast<std::size_t>(n));
    return n;
  }

  // A refused mapping leaves the current window in place and usable.
  Result<WindowView> mapped = map_window(offset, n, window_bytes_);
  if (!mapped) {
    return std::move(mapped).error();
  }
  const WindowView& fresh = mapped.value();
  // A window serves the few pages a plan reads around one target: the
  // read-around of a fault in it (up to read_ahead_kb, 8 MiB on some disks,
  // and not limited to the window) would read far more of a cold file. The
  // pages this read copies, and a few after them, are asked for at once.
  advise(fresh, fresh.offset, fresh.len, MADV_RANDOM);
  advise(fresh, offset, n + kPrefetchAfter, MADV_WILLNEED);
  std::memcpy(buf.data(), fresh.ptr + (offset - fresh.offset), static_cast<std::size_t>(n));
  replace_window(view, fresh);
  return n;
}

Result<WindowView> WindowedMmapFile::map_window(std::uint64_t offset, std::uint64_t n,
                                                std::uint64_t reach) const {
  if (!shared_) {
    return IoError::from_errno(EBADF);  // moved from: there is no file behind it
  }
  const std::uint64_t start = offset & ~(kWindowAlign - 1);
  const std::uint64_t delta = offset - start;
  const std::uint64_t past = std::max(reach, n);
  // past + delta saturates instead of wrapping for a reach near the top.
  const std::uint64_t wanted = past > std::numeric_limits<std::uint64_t>::max() - delta
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : past + delta;
  const std::uint64_t length = n == 0 || offset >= file_len_ ? 0 : std::min(file_len_ - start, wanted);

  if (length == 0) {
    return IoError::internal("empty view");
  }
  if (start > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return IoError::limit("offset exceeds i64");
  }
  void* addr = sys::calls().mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE,
                                 fd_.get(), static_cast<off_t>(start));
  if (addr == MAP_FAILED) {
    return IoError::from_errno(errno);
  }
  return WindowView{static_cast<std::uint8_t*>(addr), start, length};
}

void WindowedMmapFile::replace_window(std::optional<WindowView>& current,
                                      const WindowView& fresh) noexcept {
  const std::optional<WindowView> old = std::exchange(current, fresh);
  if (old) {
    unmap_window(*old);
  }
}

void WindowedMmapFile::unmap_window(const WindowView& view) noexcept {
  (void)sys::calls().munmap(view.ptr, static_cast<std::size_t>(view.len));
}

void WindowedMmapFile::advise(const WindowView& view, std::uint64_t from, std::uint64_t length,
                              int advice) noexcept {
  const std::uint64_t end = view.offset + view.len;
  if (from >= end || length == 0) {
    return;
  }
  const std::uint64_t start = std::max(from, view.offset);
  const std::uint64_t last = length > end - from ? end : from + length;
  if (last <= start) {
    return;
  }
  const std::uint64_t first_page = (start - view.offset) & ~(page_size() - 1);
  (void)sys::calls().madvise(view.ptr + first_page,
                             static_cast<std::size_t>(last - view.offset - first_page), advice);
}

}  // namespace quarnel
