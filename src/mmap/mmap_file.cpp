/*
 * Maps a file into memory and tells the kernel how its pages will be read. try_open gets a
 * descriptor and size, maps the bytes and moves both into an MmapFile, which owns them from then
 * on. A null pointer with length 0 stands for an empty file and for a moved-from object alike, and
 * the methods test for it before they touch the mapping. SparseScan borrows a file by address, so
 * that file must outlive the scan and stay where it is.
 */
#include "mmap/mmap_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "mmap/open_file.h"
#include "mmap/sys.h"

namespace quarnel {

Result<MmapFile> MmapFile::try_open(const char* path) {
  // Whatever failed, the text is the same: only the number tells why.
  const auto failed = [](int code) { return IoError::other("failed to open or map file", code); };
  Result<OpenedFile> opened = open_for_reading(path, kWholeMappingRules);
  if (!opened) {
    return failed(opened.error().os_code());
  }
  OpenedFile& file = opened.value();
  if (file.size == 0) {
    // mmap refuses a zero length; an empty file is valid and holds nothing
    // (the descriptor closes on return).
    return MmapFile(nullptr, 0, UniqueFd());
  }

  void* addr = sys::calls().mmap(nullptr, static_cast<std::size_t>(file.size), PROT_READ, MAP_PRIVATE,
                                 file.fd.get(), 0);
  if (addr == MAP_FAILED) {
    // errno is copied into the error before `file` is destroyed, as closing the descriptor could
    // change it.
    return failed(errno);
  }
  // The mapping would survive without the descriptor, but fd() hands it out, so it moves into the
  // object.
  return MmapFile(static_cast<std::uint8_t*>(addr), file.size, std::move(file.fd));
}

Result<MmapFile> MmapFile::open_path(std::string_view path) {
  Result<std::string> c_path = nul_terminated_path(path);
  if (!c_path) {
    return std::move(c_path).error();
  }
  return try_open(c_path.value().c_str());
}

// The source is left null and zero, so its destructor unmaps nothing; otherwise the same pages
// would be unmapped twice.
MmapFile::MmapFile(MmapFile&& other) noexcept
    : ptr_(std::exchange(other.ptr_, nullptr)),
      len_(std::exchange(other.len_, 0)),
      fd_(std::move(other.fd_)) {}

MmapFile& MmapFile::operator=(MmapFile&& other) noexcept {
  // Without this test a self-move would unmap the object's own bytes. The old mapping has to go
  // before ptr_ is overwritten, or its address would be lost.
  if (this != &other) {
    unmap();
    ptr_ = std::exchange(other.ptr_, nullptr);
    len_ = std::exchange(other.len_, 0);
    fd_ = std::move(other.fd_);  // closes the descriptor this held
  }
  return *this;
}

// fd_ is destroyed after the body, so the mapping goes before the descriptor.
MmapFile::~MmapFile() { unmap(); }

std::span<const std::uint8_t> MmapFile::as_slice() const noexcept {
  if (ptr_ == nullptr || len_ == 0) {
    return {};
  }
  return {ptr_, static_cast<std::size_t>(len_)};
}

void MmapFile::advise_sequential() const noexcept {
  if (ptr_ == nullptr || len_ == 0) {
    return;
  }
  // Only a hint: a kernel that ignores it reads the file just the same.
  (void)sys::calls().madvise(ptr_, static_cast<std::size_t>(len_), MADV_SEQUENTIAL);
}

void MmapFile::advise_random() const noexcept {
  if (ptr_ == nullptr || len_ == 0) {
    return;
  }
  (void)sys::calls().madvise(ptr_, static_cast<std::size_t>(len_), MADV_RANDOM);
}

std::uint64_t page_size() noexcept {
  static const auto size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

void MmapFile::advise_willneed(std::uint64_t offset, std::uint64_t length) const noexcept {
  if (ptr_ == nullptr || offset >= len_) {
    return;
  }
  // madvise wants a page-aligned address. Page sizes are powers of two, so the mask rounds down:
  // with 4096-byte pages, offset 5000 becomes 4096.
  const std::uint64_t start = offset & ~(page_size() - 1);
  // Compares by subtraction because offset + length could overflow, while offset < len_ is already
  // known. With len_ 10000, offset 5000 and length 8000, 8000 exceeds the 5000 left, so end is
  // 10000.
  const std::uint64_t end = length > len_ - offset ? len_ : offset + length;
  (void)sys::calls().madvise(ptr_ + start, static_cast<std::size_t>(end - start), MADV_WILLNEED);
}

void MmapFile::advise_normal(std::uint64_t offset, std::uint64_t length) const noexcept {
  if (ptr_ == nullptr || offset >= len_) {
    return;
  }
  // Rounding down means the advice also covers the bytes before offset on its first page.
  const std::uint64_t start = offset & ~(page_size() - 1);
  const std::uint64_t end = length > len_ - offset ? len_ : offset + length;
  (void)sys::calls().madvise(ptr_ + start, static_cast<std::size_t>(end - start), MADV_NORMAL);
}

bool MmapFile::resident(std::uint64_t offset) const noexcept {
  if (ptr_ == nullptr || offset >= len_) {
    return false;
  }
  const std::uint64_t start = offset & ~(page_size() - 1);
  unsigned char in = 0;
  // mincore writes one byte per page and a length of 1 touches one page, so a single byte is room
  // enough. Only its lowest bit tells residency.
  return sys::calls().mincore(ptr_ + start, 1, &in) == 0 && (in & 1) != 0;
}

// The pointer doubles as the active flag. A spacing of exactly 524288 bytes switches the advice,
// 524287 does not, and an empty file never does.
SparseScan::SparseScan(const MmapFile& file, std::uint64_t spacing) noexcept
    : advised_(spacing >= kSparseSpacing && file.len() != 0 ? &file : nullptr) {
  if (advised_ != nullptr) {
    advised_->advise_random();
  }
}

SparseScan::~SparseScan() {
  if (advised_ != nullptr) {
    // Sets sequential advice for the whole mapping whatever held before, so of two overlapping
    // scans of one file, the first to end also ends the random advice for the other.
    advised_->advise_sequential();
  }
}

void MmapFile::unmap() noexcept {
  if (ptr_ != nullptr && len_ != 0) {
    (void)sys::calls().munmap(ptr_, static_cast<std::size_t>(len_));
  }
  // Clearing both fields makes a second call do nothing.
  ptr_ = nullptr;
  len_ = 0;
}

Result<std::string> nul_terminated_path(std::string_view path) {
  // The system stops at the first NUL and would open a shorter path: the bytes a, NUL, b would
  // open "a". Here they are refused with position 1.
  const std::size_t nul = path.find('\0');
  if (nul != std::string_view::npos) {
    return IoError::invalid_input("nul byte found in provided data at position: " + std::to_string(nul));
  }
  // std::string keeps a terminating NUL after its bytes, which is all c_str() needs.
  return std::string(path);
}

}  // namespace quarnel
