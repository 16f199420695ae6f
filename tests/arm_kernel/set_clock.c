/*
 * set-clock SECONDS: sets the system clock (CLOCK_REALTIME) to SECONDS since
 * 1970-01-01 00:00:00 UTC, on a whole second.
 *
 * Built with a 64-bit time_t (every 32-bit build of the project is), so it
 * takes dates past 2038-01-19 03:14:07 UTC, where a date(1) built with a
 * 32-bit time_t gives up. It changes the clock of the whole machine: only the
 * disposable ARM guest of the ARM-kernel test stage runs it.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

_Static_assert(sizeof(time_t) == 8, "set-clock must be built with a 64-bit time_t");

int main(int argc, char** argv) {
    char* end = NULL;
    long long seconds;
    struct timespec when;

    if (argc != 2 || argv[1][0] == '\0') {
        fprintf(stderr, "usage: set-clock SECONDS-SINCE-THE-EPOCH\n");
        return 2;
    }
    errno = 0;
    seconds = strtoll(argv[1], &end, 10);
    if (errno != 0 || *end != '\0' || seconds < 0) {
        fprintf(stderr, "set-clock: not a time in seconds: %s\n", argv[1]);
        return 2;
    }
    when.tv_sec = (time_t)seconds;
    when.tv_nsec = 0;
    if (clock_settime(CLOCK_REALTIME, &when) != 0) {
        fprintf(stderr, "set-clock: cannot set the clock to %lld: %s\n", seconds, strerror(errno));
        return 1;
    }
    return 0;
}
