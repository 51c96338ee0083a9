#pragma once
// Reading a file of any size through one cached, re-mapped window.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "common/io_error.h"
#include "mmap/unique_fd.h"

namespace quarnel {

// Smallest accepted window, and the alignment of every window's start.
inline constexpr std::uint64_t kWindowAlign = 65536;

// One mapped window of the file.
struct WindowView {
  std::uint8_t* ptr;     // as mmap gave it, for munmap; the pages are read-only
  std::uint64_t offset;  // multiple of kWindowAlign
  std::uint64_t len;     // > 0; offset + len <= file_len
};

// Owns a descriptor and at most one mapped window. Move-only.
// Thread-safety: read_at may run on several threads at once; the view lock
// guards the view over the whole test-copy-remap sequence of one read.
// Destruction must not overlap a read.
class WindowedMmapFile {
 public:
  // Errors, in this order: InvalidInput "window_bytes must be at least 64 KiB"
  // (before the path is looked at), InvalidInput "nul byte found in provided
  // data at position: N", then those of open_for_reading with
  // kWindowedMappingRules: Os (open; EISDIR for a directory), InvalidInput
  // kFifoOrSocketText, InvalidData "file size does not fit in usize" (the
  // size cannot be taken). Nothing is mapped at open.
  static Result<WindowedMmapFile> open_path(std::string_view path, std::uint64_t window_bytes);

  WindowedMmapFile(WindowedMmapFile&&) noexcept = default;
  // Releases the window and descriptor this held before taking the other's.
  WindowedMmapFile& operator=(WindowedMmapFile&&) noexcept;
  WindowedMmapFile(const WindowedMmapFile&) = delete;
  WindowedMmapFile& operator=(const WindowedMmapFile&) = delete;
  ~WindowedMmapFile();

  // Copies min(buf.size(), file_len - offset) bytes at `offset` into `buf`
  // (0 for an empty buffer or an offset at or past the end), re-mapping the
  // window when the bytes are not all inside the current one. There are no
  // short reads. Errors: Internal "empty view", Limit "offset exceeds
  // i64", Os (the mapping failed); the current window stays.
  Result<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const;

  // The window that a read of n bytes at `offset` maps, mapped and not yet
  // installed: from `offset` rounded down to kWindowAlign to max(reach, n)
  // bytes past `offset`, cut at the end of the file. read_at maps its
  // windows so, with reach window_bytes; a reader that keeps a window of its
  // own passes its reach and installs the window with replace_window, so
  // that every window of the file follows the one rule. Errors: Internal
  // "empty view" (nothing of the file at `offset`, or n of 0), Limit
  // "offset exceeds i64", Os (the mapping failed); nothing is unmapped.
  Result<WindowView> map_window(std::uint64_t offset, std::uint64_t n, std::uint64_t reach) const;
  // Makes `fresh` the current window and only then unmaps the one it
  // replaces, so that a window is always mapped before its predecessor goes.
  static void replace_window(std::optional<WindowView>& current, const WindowView& fresh) noexcept;
  static void unmap_window(const WindowView& view) noexcept;
  // Gives the kernel `advice` (an madvise value) for the pages of the view
  // that hold the file's bytes [from, from + length); the answer is ignored.
  static void advise(const WindowView& view, std::uint64_t from, std::uint64_t length,
                     int advice) noexcept;

  std::uint64_t file_len() const noexcept { return file_len_; }
  std::uint64_t window_bytes() const noexcept { return window_bytes_; }

 private:
  struct Shared {
    std::mutex lock;                 // guards view
    std::optional<WindowView> view;  // absent until the first read that needs bytes
  };

  WindowedMmapFile(UniqueFd fd, std::uint64_t file_len, std::uint64_t window_bytes);

  // Behind a pointer so that the object can move while the mutex stays put.
  std::unique_ptr<Shared> shared_;
  std::uint64_t file_len_ = 0;
  std::uint64_t window_bytes_ = 0;
  UniqueFd fd_;
};

}  // namespace quarnel
