/*
 * Holds the process-wide pointer to the system call table: the real table at first, swapped and
 * put back by a scoped object.
 */
#include "mmap/sys.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace quarnel::sys {
namespace {

// open and fcntl are variadic, so a table entry of fixed signature needs a plain function around
// each.
int real_open(const char* path, int flags) { return ::open(path, flags); }

int real_fcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

constexpr Calls kReal = {
    real_open, ::lseek, ::fstat, ::mmap, ::munmap, ::madvise, ::pread, ::close, ::mincore, real_fcntl,
};

// The table in force, one for the whole process; only tests swap it.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<const Calls*> g_calls{&kReal};

}  // namespace

const Calls& real() noexcept { return kReal; }

const Calls& calls() noexcept { return *g_calls.load(std::memory_order_acquire); }

// Keeps the replacement's address, so that table must outlive this object; nested scopes must end
// in reverse order.
ScopedCalls::ScopedCalls(const Calls& replacement) noexcept
    : previous_(g_calls.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedCalls::~ScopedCalls() { g_calls.store(previous_, std::memory_order_release); }

}  // namespace quarnel::sys
