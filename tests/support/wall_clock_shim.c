/* A faked wall clock for the daemon, preloaded (LD_PRELOAD) by device tests
 * that check the clock step a sync reports, without touching this machine's
 * clock. In a process named ntpsyncd it serves clock_gettime:
 *
 * - CLOCK_REALTIME is the real CLOCK_MONOTONIC plus the distance the two
 *   clocks had when the process started plus an offset in nanoseconds read
 *   from the file that NTPSYNCD_TEST_WALL_OFFSET_FILE names (0 when it is
 *   missing or unreadable). A fake NTP client moves this wall clock by
 *   writing a new offset there.
 * - The CLOCK_MONOTONIC reading that follows a CLOCK_REALTIME reading is the
 *   one taken for it: the two clocks are held together, so a pair of
 *   readings differs by exactly the distance plus the offset however long
 *   the process was preempted between them, and a step is exact to the
 *   nanosecond on any machine.
 *
 * It then removes LD_PRELOAD and its variable from the environment, so that
 * the daemon's programs run with the real clocks. In every other process
 * (the sandbox, the emulator's pass-through, shells) it only passes the calls
 * on. The daemon's schedule reads time(), which this leaves alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* With 64-bit time on a 32-bit system the C library's clock_gettime of a
 * program is __clock_gettime64; this definition takes that name there too
 * (through the header's redirection), and the real one is looked up by it. */
#ifdef __USE_TIME_BITS64
#define REAL_CLOCK_GETTIME "__clock_gettime64"
#else
#define REAL_CLOCK_GETTIME "clock_gettime"
#endif

typedef int (*ClockGettime)(clockid_t, struct timespec*);

static ClockGettime real_clock_gettime;
static int active;
static char offset_file[PATH_MAX];
static int64_t distance_ns; /* CLOCK_REALTIME - CLOCK_MONOTONIC at the start */
static int holding;
static struct timespec held_monotonic;

static const int64_t kNanosecondsPerSecond = 1000000000;

static int64_t Nanoseconds(const struct timespec* time) {
    return (int64_t)time->tv_sec * kNanosecondsPerSecond + time->tv_nsec;
}

static struct timespec FromNanoseconds(int64_t nanoseconds) {
    struct timespec time;
    int64_t seconds = nanoseconds / kNanosecondsPerSecond;
    int64_t rest = nanoseconds % kNanosecondsPerSecond;
    if (rest < 0) {
        rest += kNanosecondsPerSecond;
        --seconds;
    }
    time.tv_sec = (time_t)seconds;
    time.tv_nsec = (long)rest;
    return time;
}

static int64_t ReadOffset(void) {
    char text[32];
    const int fd = open(offset_file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return 0;
    text[length] = '\0';
    return strtoll(text, NULL, 10);
}

static void Resolve(void) {
    if (real_clock_gettime == NULL) {
        /* ISO C has no cast from an object pointer to a function pointer. */
        void* const symbol = dlsym(RTLD_NEXT, REAL_CLOCK_GETTIME);
        memcpy(&real_clock_gettime, &symbol, sizeof real_clock_gettime);
    }
}

__attribute__((constructor)) static void StartShim(void) {
    Resolve();
    const char* const name = program_invocation_short_name;
    const char* const file = getenv("NTPSYNCD_TEST_WALL_OFFSET_FILE");
    if (real_clock_gettime == NULL || name == NULL || strcmp(name, "ntpsyncd") != 0 ||
        file == NULL || strlen(file) >= sizeof offset_file) {
        return;
    }
    strcpy(offset_file, file);
    struct timespec wall;
    struct timespec steady;
    if (real_clock_gettime(CLOCK_REALTIME, &wall) != 0 ||
        real_clock_gettime(CLOCK_MONOTONIC, &steady) != 0) {
        return;
    }
    distance_ns = Nanoseconds(&wall) - Nanoseconds(&steady);
    unsetenv("LD_PRELOAD");
    unsetenv("NTPSYNCD_TEST_WALL_OFFSET_FILE");
    active = 1;
}

int clock_gettime(clockid_t clock, struct timespec* time) {
    Resolve();
    if (real_clock_gettime == NULL) {
        errno = ENOSYS;
        return -1;
    }
    if (!active) return real_clock_gettime(clock, time);
    if (clock == CLOCK_REALTIME) {
        if (real_clock_gettime(CLOCK_MONOTONIC, &held_monotonic) != 0) return -1;
        holding = 1;
        *time = FromNanoseconds(Nanoseconds(&held_monotonic) + distance_ns + ReadOffset());
        return 0;
    }
    if (clock == CLOCK_MONOTONIC && holding) {
        holding = 0;
        *time = held_monotonic;
        return 0;
    }
    return real_clock_gettime(clock, time);
}
