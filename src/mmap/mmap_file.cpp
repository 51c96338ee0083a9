#include "mmap/mmap_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "mmap/sys.h"

namespace quarnel {

std::optional<MmapFile> MmapFile::open(const char* path) {
  const sys::Calls& calls = sys::calls();
  // O_RDONLY alone, and no retry on EINTR: a failed open is simply absent.
  const int raw = calls.open(path, O_RDONLY);
  if (raw < 0) {
    return std::nullopt;
  }
  UniqueFd fd(raw);

  // A directory opens read-only like a file, and its size is whatever the
  // file system makes up (0 on procfs would pass for an empty file).
  struct stat st {};
  if (calls.fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }

  const off_t size = calls.lseek(fd.get(), 0, SEEK_END);
  if (size < 0) {
    return std::nullopt;
  }
  if (size == 0) {
    // mmap refuses a zero length; an empty file is valid and holds nothing.
    return MmapFile(nullptr, 0, UniqueFd());
  }

  const auto len = static_cast<std::uint64_t>(size);
  void* addr = calls.mmap(nullptr, static_cast<std::size_t>(len), PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (addr == MAP_FAILED) {
    return std::nullopt;
  }
  return MmapFile(static_cast<std::uint8_t*>(addr), len, std::move(fd));
}

Result<MmapFile> MmapFile::open_path(std::string_view path) {
  Result<std::string> c_path = nul_terminated_path(path);
  if (!c_path) {
    return std::move(c_path).error();
  }
  std::optional<MmapFile> file = open(c_path.value().c_str());
  if (!file) {
    return IoError::other("failed to open or map file");
  }
  return std::move(*file);
}

MmapFile::MmapFile(MmapFile&& other) noexcept
    : ptr_(std::exchange(other.ptr_, nullptr)),
      len_(std::exchange(other.len_, 0)),
      fd_(std::move(other.fd_)) {}

MmapFile& MmapFile::operator=(MmapFile&& other) noexcept {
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

namespace {

std::uint64_t page_size() noexcept {
  static const auto size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

void MmapFile::advise_willneed(std::uint64_t offset, std::uint64_t length) const noexcept {
  if (ptr_ == nullptr || offset >= len_) {
    return;
  }
  const std::uint64_t start = offset & ~(page_size() - 1);
  const std::uint64_t end = length > len_ - offset ? len_ : offset + length;
  (void)sys::calls().madvise(ptr_ + start, static_cast<std::size_t>(end - start), MADV_WILLNEED);
}

bool MmapFile::resident(std::uint64_t offset) const noexcept {
  if (ptr_ == nullptr || offset >= len_) {
    return false;
  }
  const std::uint64_t start = offset & ~(page_size() - 1);
  unsigned char in = 0;
  return sys::calls().mincore(ptr_ + start, 1, &in) == 0 && (in & 1) != 0;
}

SparseScan::SparseScan(const MmapFile& file, std::uint64_t spacing) noexcept
    : advised_(spacing >= kSparseSpacing && file.len() != 0 ? &file : nullptr) {
  if (advised_ != nullptr) {
    advised_->advise_random();
  }
}

SparseScan::~SparseScan() {
  if (advised_ != nullptr) {
    advised_->advise_sequential();
  }
}

void MmapFile::unmap() noexcept {
  if (ptr_ != nullptr && len_ != 0) {
    (void)sys::calls().munmap(ptr_, static_cast<std::size_t>(len_));
  }
  ptr_ = nullptr;
  len_ = 0;
}

Result<std::string> nul_terminated_path(std::string_view path) {
  const std::size_t nul = path.find('\0');
  if (nul != std::string_view::npos) {
    return IoError::invalid_input("nul byte found in provided data at position: " + std::to_string(nul));
  }
  // std::string keeps a terminating NUL after its bytes, which is all c_str() needs.
  return std::string(path);
}

}  // namespace quarnel
