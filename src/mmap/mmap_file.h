#pragma once
// A read-only, private mapping of one whole file.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/io_error.h"
#include "mmap/unique_fd.h"

namespace quarnel {

// The system's page size, asked once.
std::uint64_t page_size() noexcept;

// Either mapped (ptr non-null, len > 0, descriptor open for the mapping's
// life) or an empty file (ptr null, len 0, no descriptor). Move-only. Holds no
// lock and never changes after open, so any number of threads may read its
// bytes; destruction must not overlap a reader.
class MmapFile {
 public:
  // Opens `path` (NUL-terminated, passed to the system unchanged) as
  // open_for_reading does with kWholeMappingRules (close-on-exec, never
  // blocking, the size taken by seeking to the end) and maps it whole, with
  // nothing left open on failure. Errors: Other "failed to open or map
  // file", carrying the errno of the call that failed (EISDIR for a
  // directory, ESPIPE for a FIFO or socket).
  static Result<MmapFile> try_open(const char* path);

  // As try_open, from a path of known length; a NUL inside it is refused before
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
  // Asks the kernel to read only the pages that are touched, without the
  // read-around of each fault; the answer is ignored. Does nothing for an
  // empty file.
  void advise_random() const noexcept;
  // Asks the kernel to start reading the pages that hold [offset, offset +
  // length) (clamped to the mapping) and returns at once; the answer is
  // ignored.
  void advise_willneed(std::uint64_t offset, std::uint64_t length) const noexcept;
  // Gives the pages that hold [offset, offset + length) (clamped to the
  // mapping) the kernel's own read-around and read-ahead of faults back, as a
  // long walk through a mapping advised for random reads wants; the answer
  // is ignored.
  void advise_normal(std::uint64_t offset, std::uint64_t length) const noexcept;
  // Whether the page that holds byte `offset` is in the page cache. False
  // when the kernel cannot tell, or for an offset outside the mapping.
  bool resident(std::uint64_t offset) const noexcept;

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

// Scans that look at a few spread-out places of a mapping: balanced
// partitions, and size-driven chunks of a large size. On a cold file every
// page fault in a mapping advised for sequential reading makes the kernel
// read its whole read-ahead window (read_ahead_kb, 8 MiB on some disks)
// around the page, so a plan of 64 partitions of a 1 GiB file read half of
// it. While a SparseScan lives, a mapping whose places lie at least
// kSparseSpacing apart is advised for random reads, so a fault reads only its
// page; when it ends, the mapping is advised for sequential reading again, so
// a host that reads its chunks through the mapping keeps the read-ahead.
// Places closer together leave the advice alone: such a scan reads most of
// the file, and read-ahead is what serves it best.
inline constexpr std::uint64_t kSparseSpacing = std::uint64_t{512} << 10;

// How many bytes past a place a sparse scan asks the kernel to read at once
// (MADV_WILLNEED), so that a delimiter a few records on costs no more faults.
inline constexpr std::uint64_t kPrefetchAfter = 8192;

class SparseScan {
 public:
  // `spacing`: the distance between the places the scan looks at.
  SparseScan(const MmapFile& file, std::uint64_t spacing) noexcept;
  ~SparseScan();
  SparseScan(const SparseScan&) = delete;
  SparseScan& operator=(const SparseScan&) = delete;
  SparseScan(SparseScan&&) = delete;
  SparseScan& operator=(SparseScan&&) = delete;

  // Whether the mapping is advised for random reads while this lives.
  bool active() const noexcept { return advised_ != nullptr; }

 private:
  const MmapFile* advised_;  // null when the advice was left alone
};

// Builds the NUL-terminated copy that the system calls need, refusing a path
// that holds a NUL (the message names the first NUL's index). Shared by both
// mapped files.
Result<std::string> nul_terminated_path(std::string_view path);

}  // namespace quarnel
