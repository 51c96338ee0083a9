#pragma once
// Opening a file for one of the three readers of the library: the whole-file
// mapping, the windowed mapping and the positioned reads. What they share is
// done here once; OpenRules says where they differ.

#include <cstdint>

#include "mmap/io_error.h"
#include "mmap/unique_fd.h"

namespace quarnel {

// The text of the refusal of a FIFO or socket, which carries ESPIPE (or, for
// a socket the system refused to open, ENXIO).
inline constexpr const char* kFifoOrSocketText =
    "file is a FIFO or socket, which has no size and cannot be mapped or read at an offset";

// Where the size of an opened file comes from.
enum class SizeFrom {
  // lseek(fd, 0, SEEK_END): refused for a /proc file, whose st_size is 0
  // although it has content. A failed fstat is passed over (the type checks
  // are skipped and the seek decides).
  kSeekToEnd,
  // st_size: 0 for a /proc file. A failed fstat fails the open.
  kStat,
};

// How a refused seek to the end is reported (kSeekToEnd only).
enum class SeekRefused {
  kOsError,         // Os, its errno
  kSizeDoesNotFit,  // InvalidData "file size does not fit in usize", carrying the errno
};

// How the readers differ when they open a file.
struct OpenRules {
  bool retry_interrupted;  // repeat an open that a signal interrupted (EINTR)
  SizeFrom size_from;
  SeekRefused seek_refused;
};

// The three readers side by side. Flags, the directory check, the refusal
// of FIFOs and sockets are the same for all.
inline constexpr OpenRules kWholeMappingRules{false, SizeFrom::kSeekToEnd, SeekRefused::kOsError};
inline constexpr OpenRules kWindowedMappingRules{false, SizeFrom::kSeekToEnd,
                                                 SeekRefused::kSizeDoesNotFit};
inline constexpr OpenRules kPositionedReadRules{true, SizeFrom::kStat, SeekRefused::kOsError};

// A descriptor open for reading, and the file's size when it was opened.
struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens `path` (NUL-terminated, passed to the system unchanged) read-only
// and close-on-exec, so that no child process a host starts inherits it.
// The open does not block: a FIFO without a writer would otherwise wait for
// one, although no reader can plan a FIFO. Only a refusal for want of
// blocking (EWOULDBLOCK: another process holds a lease on the file) is
// asked again with a plain open, which waits for the lease to be broken.
// Then checks what was opened and takes its size by `rules`. After a
// successful open, reads through the descriptor block as usual: the flag is
// cleared unless it is a regular file or a block device, whose reads ignore
// it.
// Errors, in this order: Os (the open, or the plain open after
// EWOULDBLOCK; EINTR repeated when the rules say so), Os (fstat, kStat
// only), Os EISDIR (a directory), InvalidInput kFifoOrSocketText carrying
// ESPIPE (a FIFO or socket; ENXIO for a socket the system refused to open),
// a refused seek (kSeekToEnd, as rules.seek_refused says), Os (clearing the
// non-blocking flag). Nothing stays open after a failure.
Result<OpenedFile> open_for_reading(const char* path, const OpenRules& rules);

}  // namespace quarnel
