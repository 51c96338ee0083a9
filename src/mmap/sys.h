#pragma once
// The system calls that the file modules make, gathered in one table so that
// tests can observe them or make them fail (a refused mapping, an interrupted
// read) without races against the real kernel. The library itself always
// runs with the default table.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace quarnel::sys {

struct Calls {
  int (*open)(const char* path, int flags);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fstat)(int fd, struct stat* st);
  void* (*mmap)(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void* addr, std::size_t length);
  int (*madvise)(void* addr, std::size_t length, int advice);
  ssize_t (*pread)(int fd, void* buf, std::size_t count, off_t offset);
  int (*close)(int fd);
  int (*mincore)(void* addr, std::size_t length, unsigned char* vec);
  int (*fcntl)(int fd, int command, int argument);  // the commands that take an int
};

// The table of the real system calls.
const Calls& real() noexcept;

// The table in force.
const Calls& calls() noexcept;

// Replaces the table in force for the life of the object. Only for tests, and
// only while no other thread is inside the library.
class ScopedCalls {
 public:
  explicit ScopedCalls(const Calls& replacement) noexcept;
  ~ScopedCalls();
  ScopedCalls(const ScopedCalls&) = delete;
  ScopedCalls& operator=(const ScopedCalls&) = delete;

 private:
  const Calls* previous_;
};

}  // namespace quarnel::sys
