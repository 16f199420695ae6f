// Reader of the NTP settings file: chunks as fgets cuts them (at most 255
// bytes, ending at a line feed), strtok_r to split the key and the value,
// strcasecmp to match the key.
//
// Only the first 65,536 bytes are read. A regular file may be huge (a sparse
// file of exabytes) or endless (a link to a file of /proc), and reading it to
// its end would hold the sync, and with it the daemon, for ever.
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
// One chunk takes at most 255 bytes of the file.
constexpr size_t kChunkBufferSize = 256;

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

// Reads the next chunk of at most `limit` bytes (and at most
// kChunkBufferSize - 1) into `chunk`, as fgets would: up to and including a
// line feed, through NUL bytes. The chunk is terminated after them; the
// result is the count of bytes taken from the file, 0 at its end or on a
// read error.
size_t ReadChunk(FILE* file, char* chunk, size_t limit) {
    if (limit > kChunkBufferSize - 1) limit = kChunkBufferSize - 1;
    size_t taken = 0;
    while (taken < limit) {
        const int byte = std::getc(file);
        if (byte == EOF) break;
        chunk[taken++] = static_cast<char>(byte);
        if (byte == '\n') break;
    }
    chunk[taken] = '\0';
    return taken;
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
    size_t unread = kSettingsReadBound;
    while (unread > 0) {
        const size_t taken = ReadChunk(file, chunk, unread);
        if (taken == 0) break;
        unread -= taken;
        ParseChunk(chunk, settings);
    }
    std::fclose(file);
    return 0;
}

int ReadNtpSettings() { return ReadNtpSettingsFile(kNtpSettingsPath, &ntp_settings); }

}  // namespace ntpsyncd
