/*
 * Gives tests a scratch directory to fill with files, and reads /proc/self to count this process's
 * open descriptors and file mappings. The directory's path is fixed at construction, and files are
 * created beneath it and go when it is removed. Setup failures throw, while the counters report
 * through their return value.
 */
#include "support/test_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quarnel::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so this string then holds
  // the real path.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quarnel-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(std::string_view name, std::string_view contents) const {
  std::string full = path_ + "/" + std::string(name);
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + full);
  }
  return full;
}

std::string TempDir::sparse(std::string_view name, std::uint64_t size, std::string_view tail) const {
  std::string full = path_ + "/" + std::string(name);
  const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot create " + full);
  }
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (ok && !tail.empty()) {
    // The tail ends exactly at `size`: 3 bytes in a 100-byte file go at offset 97.
    ok = ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())) ==
         static_cast<ssize_t>(tail.size());
  }
  ::close(fd);
  if (!ok) {
    throw std::runtime_error("cannot size " + full);
  }
  return full;
}

int count_open_fds() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", which are not descriptors.
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  ::closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}

int count_mappings_of(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    // The path ends its maps line, so a suffix match suffices.
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) {
      ++count;
    }
  }
  return count;
}

}  // namespace quarnel::testing
