// Closing the descriptors above 2 at start-up, with raw system calls only:
// close_range through syscall(2), so that a C library older than the
// kernel (glibc has its wrapper from 2.34 on) still gets it; the listing of
// /proc/self/fd through getdents64 into a buffer on the stack, so that
// nothing is allocated.
#include "inherited_descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

// The number close_range has on every architecture this daemon is built
// for; kernel headers older than Linux 5.9 do not name it.
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace ntpsyncd {
namespace {

constexpr int kFirstInherited = STDERR_FILENO + 1;

// One entry of getdents64, as the kernel lays it out: an 8-byte inode, an
// 8-byte offset, the entry's 2-byte length, a 1-byte type, then the name.
constexpr size_t kEntryLengthAt = 16;
constexpr size_t kEntryNameAt = 19;

// The descriptor number a /proc/self/fd entry names; -1 for "." and "..".
int DescriptorNumber(const char* name) {
    if (*name == '\0') return -1;
    int number = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') return -1;
        number = number * 10 + (*name - '0');
    }
    return number;
}

// One pass over the listing of `directory`: closes every descriptor above 2
// but `directory` itself. The number of descriptors it closed, -1 when the
// listing could not be read.
int CloseListedOnce(int directory) {
    if (lseek(directory, 0, SEEK_SET) != 0) return -1;
    alignas(8) char buffer[1024];
    int closed = 0;
    for (;;) {
        const long count = syscall(SYS_getdents64, directory, buffer, sizeof buffer);
        if (count < 0) return -1;
        if (count == 0) return closed;
        for (long at = 0; at < count;) {
            unsigned short length = 0;
            std::memcpy(&length, buffer + at + kEntryLengthAt, sizeof length);
            const int fd = DescriptorNumber(buffer + at + kEntryNameAt);
            if (fd >= kFirstInherited && fd != directory) {
                close(fd);
                ++closed;
            }
            if (length == 0) return -1;  // never from the kernel; no endless loop
            at += length;
        }
    }
}

}  // namespace

bool CloseDescriptorsListedInProc() {
    const int directory = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return false;
    // Closing while listing may make the listing skip entries, so it is read
    // again until a pass finds nothing left to close.
    int closed = 0;
    do {
        closed = CloseListedOnce(directory);
    } while (closed > 0);
    close(directory);
    return closed == 0;
}

void CloseDescriptorsUpToLimit() {
    rlimit limit{};
    rlim_t end = 1024;  // the kernel's usual soft limit, when none is known
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        end = limit.rlim_cur;
    }
    for (rlim_t fd = kFirstInherited; fd < end; ++fd) close(static_cast<int>(fd));
}

void CloseInheritedDescriptors() {
    if (syscall(SYS_close_range, kFirstInherited, ~0U, 0) == 0) return;
    // Before Linux 5.9 (ENOSYS), or where a sandbox refuses the call.
    if (CloseDescriptorsListedInProc()) return;
    CloseDescriptorsUpToLimit();
}

}  // namespace ntpsyncd
