#pragma once
// Temporary files and descriptor accounting for tests.

#include <cstdint>
#include <string>
#include <string_view>

namespace quarnel::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `contents` to a file named `name` inside the directory and returns
  // its full path.
  std::string write(std::string_view name, std::string_view contents) const;
  // Creates a sparse file of `size` bytes, with `tail` written at its end.
  std::string sparse(std::string_view name, std::uint64_t size, std::string_view tail = {}) const;

 private:
  std::string path_;
};

// The number of descriptors open in this process right now.
int count_open_fds();

// The number of mappings of this process (lines of /proc/self/maps) that name
// `path`.
int count_mappings_of(const std::string& path);

}  // namespace quarnel::testing
