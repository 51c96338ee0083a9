#pragma once
// A read-only, private mapping of one whole file.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "mmap/io_error.h"
#include "mmap/unique_fd.h"

namespace quarnel {

// Either mapped (ptr non-null, len > 0, descriptor open for the mapping's
// life) or an empty file (ptr null, len 0, no descriptor). Move-only. Holds no
// lock and never changes after open, so any number of threads may read its
// bytes; destruction must not overlap a reader.
class MmapFile {
 public:
  // Opens `path` (NUL-terminated, passed to the system unchanged) as
  // open_for_reading does with kWholeMappingRules (close-on-exec, never
  // blocking, the size taken by seeking to the end) and maps it whole.
  // Absent on any failure, and for a directory, a FIFO or a socket, with
  // nothing left open.
  static std::optional<MmapFile> open(const char* path);

  // As open, with the reason kept: Other "failed to open or map file",
  // carrying the errno of the call that failed (EISDIR for a directory,
  // ESPIPE for a FIFO or socket).
  static Result<MmapFile> try_open(const char* path);

  // As open, from a path of known length; a NUL inside it is refused before
  // anything is opened.
  // Errors: InvalidInput "nul byte found in provided data at position: N",
  //         those of try_open.
  static Result<MmapFile> open_path(std::string_view path);

  MmapFile(MmapFile&& other) noexcept;
  MmapFile& operator=(MmapFile&& other) noexcept;
  MmapFile(const MmapFile&) = delete;
  MmapFile& operator=(const MmapFile&) = delete;
  ~MmapFile();

  // The mapped bytes; empty for an empty file.
  std::span<const std::uint8_t> as_slice() const noexcept;
  // Asks the kernel for read-ahead over the whole mapping; the answer is
  // ignored. Does nothing for an empty file.
  void advise_sequential() const noexcept;

  const std::uint8_t* ptr() const noexcept { return ptr_; }
  std::uint64_t len() const noexcept { return len_; }
  int fd() const noexcept { return fd_.get(); }

 private:
  MmapFile(std::uint8_t* ptr, std::uint64_t len, UniqueFd fd) noexcept
      : ptr_(ptr), len_(len), fd_(std::move(fd)) {}
  void unmap() noexcept;

  // Declared before fd_: the mapping is released before the descriptor. Not
  // const, as mmap gave it, because madvise and munmap take it back as void*;
  // the pages are read-only all the same, and readers see const bytes.
  std::uint8_t* ptr_ = nullptr;
  std::uint64_t len_ = 0;
  UniqueFd fd_;
};

// Builds the NUL-terminated copy that the system calls need, refusing a path
// that holds a NUL (the message names the first NUL's index). Shared by both
// mapped files.
Result<std::string> nul_terminated_path(std::string_view path);

}  // namespace quarnel
