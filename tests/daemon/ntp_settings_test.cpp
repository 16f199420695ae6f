// The settings-file reader against a table of file contents, written to a
// temporary file.
#include "ntp_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using ntpsyncd::NtpSettings;

// Owns a uniquely named empty file under /tmp for as long as the object lives. The file is created
// in the constructor and unlinked in the destructor, so a test that makes one leaves nothing
// behind.
class TempFile {
  public:
    // mkstemp replaces the six X's in place, so the path must be a writable array. A failure
    // aborts, since no case can run without the file. The descriptor is closed at once because
    // Write reopens the file by its path.
    TempFile() {
        char path[] = "/tmp/ntp-settings-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) std::abort();
        close(fd);
        path_ = path;
    }
    ~TempFile() { unlink(path_.c_str()); }
    // Opening with "wb" truncates the file, so each call replaces the whole content. This lets the
    // table test reuse one file for every case, the empty one included.
    void Write(const std::string& content) const {
        FILE* file = std::fopen(path_.c_str(), "wb");
        if (file == nullptr) std::abort();
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    }
    const char* path() const { return path_.c_str(); }

  private:
    std::string path_;
};

// The values the reader must leave in NtpSettings after reading one case's content.
struct Expected {
    int dhcp;
    int enable;
    int daylight;
    std::string timezone;
};

struct FileCase {
    const char* name;
    std::string content;
    Expected expected;
};

// Settings as left by an earlier read: every case must reset them first.
NtpSettings Stale() {
    NtpSettings settings{};
    settings.dhcp = 7;
    settings.enable = 7;
    settings.daylight = 7;
    // snprintf is bounded by the size of the timezone array, so the marker always fits and ends in
    // a terminator.
    std::snprintf(settings.timezone, sizeof settings.timezone, "stale");
    return settings;
}

// Builds the long values that place a line against the reader's 255-byte chunk.
std::string Repeat(char c, size_t count) { return std::string(count, c); }

TEST(NtpSettingsFile, ReadsTheTableOfContents) {
    // A key with no value, or with a non-numeric value, leaves the field as it was after the
    // reset. Numbers are decimal up to the first non-digit and saturate at INT_MIN and INT_MAX. In
    // the chunk cases, "timezone " is nine bytes, so 9 + 246 fills 255 and "enable 1" begins the
    // next chunk. With 400 'y', the value keeps 246 and the rest is no key. With 245 'z', the line
    // feed makes exactly 255.
    const FileCase cases[] = {
        {"all keys", "DHCP 1\nenable 1\ndaylight 1\ntimezone CET-1CEST\n", {1, 1, 1, "CET-1CEST"}},
        {"keys in any case", "dhcp 1\nENABLE 1\nDayLight 1\nTIMEZONE UTC\n", {1, 1, 1, "UTC"}},
        {"empty file", "", {0, 0, 0, ""}},
        {"no enable line", "DHCP 1\ntimezone UTC\n", {1, 0, 0, "UTC"}},
        {"word as value", "enable yes\n", {0, 0, 0, ""}},
        {"signs and digits", "enable -1\nDHCP 2\ndaylight +7\n", {2, -1, 7, ""}},
        {"digits then letters", "enable 12abc\n", {0, 12, 0, ""}},
        {"hexadecimal reads as 0", "enable 0x10\n", {0, 0, 0, ""}},
        {"beyond int saturates",
         "enable 4294967296\nDHCP -4294967296\n",
         {INT_MIN, INT_MAX, 0, ""}},
        {"key without value keeps the earlier line", "enable 1\nenable\n", {0, 1, 0, ""}},
        {"key without value alone", "enable\ntimezone\n", {0, 0, 0, ""}},
        {"last line wins", "enable 1\nenable 0\nDHCP 0\nDHCP 3\n", {3, 0, 0, ""}},
        {"CRLF line ends", "enable 1\r\ntimezone UTC\r\nDHCP 1\r\n", {1, 1, 0, "UTC"}},
        {"separators before, tokens after",
         " \t enable\t\t 1 trailing words\r\n\n\n   \ntimezone   EST5EDT  x\n",
         {0, 1, 0, "EST5EDT"}},
        {"comment and unknown keys", "# enable 1\n#enable 1\nenabled 1\nntp 1\n", {0, 0, 0, ""}},
        {"no final line feed", "timezone UTC\nenable 1", {0, 1, 0, "UTC"}},
        // A 255-byte chunk ends inside the line; the rest is a line of its own.
        {"long line split after 255 bytes",
         "timezone " + Repeat('x', 246) + "enable 1\n",
         {0, 1, 0, Repeat('x', 246)}},
        {"long value cut at the chunk",
         "timezone " + Repeat('y', 400) + "\nDHCP 1\n",
         {1, 0, 0, Repeat('y', 246)}},
        {"line of exactly 255 bytes then a short one",
         "timezone " + Repeat('z', 245) + "\nenable 1\n",
         {0, 1, 0, Repeat('z', 245)}},
    };
    // One file serves every case, and SCOPED_TRACE names the failing one.
    TempFile file;
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        file.Write(c.content);
        // Each case starts from fresh stale values, so each checks the reset on its own.
        NtpSettings settings = Stale();
        // ASSERT ends the loop on a failed read, since the checks below would only compare stale
        // values.
        ASSERT_EQ(ntpsyncd::ReadNtpSettingsFile(file.path(), &settings), 0);
        EXPECT_EQ(settings.dhcp, c.expected.dhcp);
        EXPECT_EQ(settings.enable, c.expected.enable);
        EXPECT_EQ(settings.daylight, c.expected.daylight);
        EXPECT_EQ(std::string(settings.timezone), c.expected.timezone);
    }
}

// A path that names no file, or no regular file, reads as a file that cannot
// be opened: at once (a FIFO without a writer would block open(), /dev/zero
// would never end) and without touching the values read last.
TEST(NtpSettingsFile, MissingOrNoRegularFileKeepsTheValuesReadLast) {
    TempFile file;
    file.Write("DHCP 1\nenable 1\ndaylight 1\ntimezone UTC\n");
    NtpSettings settings{};
    // This first read sets known values, which every failing read below must leave unchanged.
    ASSERT_EQ(ntpsyncd::ReadNtpSettingsFile(file.path(), &settings), 0);

    const std::string fifo = std::string(file.path()) + ".fifo";
    const std::string link = std::string(file.path()) + ".zero";
    const std::string directory = std::string(file.path()) + ".dir";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    // The paths are a missing name, a FIFO with no writer, a symlink to /dev/zero, a directory,
    // and /dev/null, a character device.
    const std::string paths[] = {std::string(file.path()) + ".missing", fifo, link, directory,
                                 "/dev/null"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ntpsyncd::ReadNtpSettingsFile(path.c_str(), &settings), -1);
        EXPECT_EQ(settings.dhcp, 1);
        EXPECT_EQ(settings.enable, 1);
        EXPECT_EQ(settings.daylight, 1);
        EXPECT_STREQ(settings.timezone, "UTC");
    }
    // This clean-up runs only when no ASSERT above returned early. TempFile's destructor removes
    // only the file itself.
    unlink(fifo.c_str());
    unlink(link.c_str());
    rmdir(directory.c_str());
}

}  // namespace
