// Write to a temporary name in the same directory, then rename(2) over the
// file: rename replaces the name in one step on every Linux file system.
//
// The data is flushed before the rename. On the tmpfs that usually holds
// /var/run this costs nothing; on a file system that survives a power cut
// it keeps the renamed file from coming back empty after one.
#include "file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ntpsyncd {
namespace {

int CreateExclusively(const char* path, mode_t mode) {
    // O_EXCL fails on any existing name, a dangling symbolic link included;
    // O_NOFOLLOW says the same once more.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(path, kFlags, mode);
    if (fd < 0 && errno == EEXIST) {
        if (unlink(path) != 0) return -1;
        fd = open(path, kFlags, mode);
    }
    return fd;
}

// The whole text in one write; a short write (a full file system) counts as
// a failure, so a cut file is never renamed into place.
bool WriteWhole(int fd, const char* text, size_t length, mode_t mode) {
    if (fchmod(fd, mode) != 0) return false;
    ssize_t written = write(fd, text, length);
    while (written < 0 && errno == EINTR) written = write(fd, text, length);
    return written >= 0 && static_cast<size_t>(written) == length && fdatasync(fd) == 0;
}

}  // namespace

bool ReplaceFile(const char* path, const char* temporary_path, const char* text, size_t length,
                 mode_t mode) {
    const int fd = CreateExclusively(temporary_path, mode);
    if (fd < 0) return false;
    const bool written = WriteWhole(fd, text, length, mode);
    const bool closed = close(fd) == 0;
    if (written && closed && std::rename(temporary_path, path) == 0) return true;
    unlink(temporary_path);
    return false;
}

}  // namespace ntpsyncd
