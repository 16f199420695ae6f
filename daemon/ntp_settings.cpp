// Reader of the NTP settings file: fgets in 256-byte chunks, strtok_r to split
// the key and the value, strcasecmp to match the key.
//
// The path belongs to another program and may name anything. It is opened
// without blocking (a FIFO would otherwise hold the daemon in open() until a
// writer came) and read only when it is a regular file (a FIFO, a device
// such as /dev/zero or a directory counts as a file that cannot be opened).
// The descriptor stays non-blocking: a regular file never blocks, and
// anything that would is taken as the end of the file.
#include "ntp_settings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ntpsyncd {

NtpSettings ntp_settings{};

namespace {

constexpr char kSeparators[] = " \t\n\r";
// One fgets takes at most 255 bytes of the file.
constexpr int kChunkBufferSize = 256;

// atoi's reading without its undefined overflow: values beyond int saturate,
// so a huge number still counts as non-zero on every platform.
int ParseInteger(const char* text) {
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

void ParseChunk(char* chunk, NtpSettings* settings) {
    char* position = nullptr;
    const char* key = strtok_r(chunk, kSeparators, &position);
    if (key == nullptr) return;
    const char* value = strtok_r(nullptr, kSeparators, &position);
    if (value == nullptr) return;  // a key without a value changes nothing

    if (strcasecmp(key, "DHCP") == 0) {
        settings->dhcp = ParseInteger(value);
    } else if (strcasecmp(key, "enable") == 0) {
        settings->enable = ParseInteger(value);
    } else if (strcasecmp(key, "daylight") == 0) {
        settings->daylight = ParseInteger(value);
    } else if (strcasecmp(key, "timezone") == 0) {
        // A token of a chunk is at most 254 bytes; the bound only guards.
        const size_t length = strnlen(value, kTimezoneSize - 1);
        std::memcpy(settings->timezone, value, length);
        settings->timezone[length] = '\0';
    }
}

// Opens `path` for reading when it is a regular file; nullptr otherwise.
FILE* OpenRegularFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "r");
    if (file == nullptr) close(fd);
    return file;
}

}  // namespace

int ReadNtpSettingsFile(const char* path, NtpSettings* settings) {
    FILE* file = OpenRegularFile(path);
    if (file == nullptr) return -1;

    std::memset(settings, 0, sizeof *settings);
    char chunk[kChunkBufferSize];
    while (std::fgets(chunk, sizeof chunk, file) != nullptr) ParseChunk(chunk, settings);
    std::fclose(file);
    return 0;
}

int ReadNtpSettings() { return ReadNtpSettingsFile(kNtpSettingsPath, &ntp_settings); }

}  // namespace ntpsyncd
