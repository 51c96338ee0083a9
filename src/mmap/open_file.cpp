#include "mmap/open_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <utility>

#include "mmap/sys.h"

namespace quarnel {
namespace {

IoError fifo_or_socket(int code) { return IoError::invalid_input(kFifoOrSocketText, code); }

// The system refuses to open a socket with ENXIO, as it refuses a device
// with no driver behind it; a look at the path tells the two apart. Only on
// this failure path, so it is a plain stat rather than one of the seam's calls.
bool names_a_socket(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Of the status flags that F_SETFL can change, the open set only
// O_NONBLOCK: one call clears it. Reads of regular files and block devices
// ignore the flag (open(2)), and the call costs as much as the rest of the
// open, so only other files pay for it: a character device may honour the
// flag, and the positioned reads must wait for their bytes, not fail with
// EAGAIN.
bool needs_blocking_cleared(bool have_stat, const struct stat& st) {
  return !have_stat || (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode));
}

bool clear_nonblocking(const sys::Calls& calls, int fd) { return calls.fcntl(fd, F_SETFL, 0) == 0; }

// open is a cancellation point, and glibc before 2.41 may act on a
// cancellation that arrives just after the system call has opened the file:
// the descriptor is then nobody's. An open that cannot wait (O_NONBLOCK)
// acts on a cancellation already pending, as open would, and then runs with
// cancellation off: one that comes meanwhile waits for the next cancellation
// point, when the descriptor has its owner. An open that may wait stays
// cancellable.
int open_uncancelled(const sys::Calls& calls, const char* path, int flags) {
  if ((flags & O_NONBLOCK) == 0) {
    return calls.open(path, flags);
  }
  pthread_testcancel();
  int previous = PTHREAD_CANCEL_ENABLE;
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
  const int fd = calls.open(path, flags);
  const int code = errno;
  (void)pthread_setcancelstate(previous, nullptr);
  errno = code;
  return fd;
}

}  // namespace

Result<OpenedFile> open_for_reading(const char* path, const OpenRules& rules) {
  const sys::Calls& calls = sys::calls();
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  int raw = -1;
  for (;;) {
    raw = open_uncancelled(calls, path, flags);
    if (raw >= 0) {
      break;
    }
    if (errno == EINTR && rules.retry_interrupted) {
      continue;
    }
    // A file that another process holds a lease on refuses a non-blocking
    // open at once; a plain one waits until the holder lets go, as any
    // reader of the file would. FIFOs never refuse a reader so.
    if ((errno == EWOULDBLOCK || errno == EAGAIN) && (flags & O_NONBLOCK) != 0) {
      flags &= ~O_NONBLOCK;
      continue;
    }
    break;
  }
  if (raw < 0) {
    const int code = errno;
    if (code == ENXIO && names_a_socket(path)) {
      return fifo_or_socket(code);
    }
    return IoError::from_errno(code);
  }
  OpenedFile file{UniqueFd(raw), 0};

  struct stat st {};
  const bool have_stat = calls.fstat(file.fd.get(), &st) == 0;
  if (!have_stat && rules.size_from == SizeFrom::kStat) {
    return IoError::from_errno(errno);  // read before `file` closes
  }
  if (have_stat) {
    // A directory opens read-only like a file, and its size is whatever the
    // file system makes up (ext4 says 2^63 - 1, procfs 0): no reader may
    // plan it, not even into one range.
    if (S_ISDIR(st.st_mode)) {
      return IoError::from_errno(EISDIR);
    }
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
      return fifo_or_socket(ESPIPE);
    }
  }

  if (rules.size_from == SizeFrom::kStat) {
    file.size = static_cast<std::uint64_t>(st.st_size);
  } else {
    const off_t size = calls.lseek(file.fd.get(), 0, SEEK_END);
    if (size < 0) {
      if (rules.seek_refused == SeekRefused::kSizeDoesNotFit) {
        return IoError::invalid_data("file size does not fit in usize", errno);
      }
      return IoError::from_errno(errno);
    }
    file.size = static_cast<std::uint64_t>(size);
  }

  if ((flags & O_NONBLOCK) != 0 && needs_blocking_cleared(have_stat, st) &&
      !clear_nonblocking(calls, file.fd.get())) {
    return IoError::from_errno(errno);
  }
  return file;
}

}  // namespace quarnel
