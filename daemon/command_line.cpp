// Arguments of ntpsyncd: --version (-V) or nothing.
#include "command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "standard_error.h"

namespace ntpsyncd {
namespace {

constexpr char kUsage[] = "usage: ntpsyncd [--version]\n";

// Writes all of `text` to `fd`, continuing after short writes and
// interrupted calls. 0, or the error number of the write that failed.
int WriteAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        if (written == 0) return EIO;
        text += written;
        length -= static_cast<size_t>(written);
    }
    return 0;
}

bool AsksForVersion(const char* argument) {
    return std::strcmp(argument, "--version") == 0 || std::strcmp(argument, "-V") == 0;
}

}  // namespace

int HandleCommandLine(int argc, const char* const argv[], const char* version_text) {
    if (argc <= 1) return kRunDaemon;
    if (argc > 2 || !AsksForVersion(argv[1])) {
        WriteStandardErrorLine(kUsage);
        return kUsageExitStatus;
    }
    int error = WriteAll(STDOUT_FILENO, version_text, std::strlen(version_text));
    if (error == 0) error = WriteAll(STDOUT_FILENO, "\n", 1);
    if (error == 0) return 0;
    char line[160];
    std::snprintf(line, sizeof line, "ntpsyncd: cannot write the version: %s\n",
                  std::strerror(error));
    WriteStandardErrorLine(line);
    return 1;
}

}  // namespace ntpsyncd
