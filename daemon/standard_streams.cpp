// Closed standard descriptors are opened on /dev/null, lowest first, so that
// each open takes the number that is missing.
#include "standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ntpsyncd {

void OpenClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Every lower number is open by now, so the new descriptor is `fd`,
        // and not closed on exec: the programs the daemon runs inherit it.
        // Without /dev/null there is nothing to put there; the number stays
        // free.
        const int opened = open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened > STDERR_FILENO) close(opened);
    }
}

}  // namespace ntpsyncd
