// ntp-reference: a reference clock for tests that let a real NTP client set
// a real system clock (the ARM-kernel stage's guest, where that is allowed).
//
//   ntp-reference now                        prints "REALTIME MONOTONIC" (ns)
//   ntp-reference serve REALTIME MONOTONIC [ADDRESS [PORT]]
//   ntp-reference offset REALTIME MONOTONIC [UNIX-SECONDS]
//   ntp-reference set REALTIME MONOTONIC SECONDS
//   ntp-reference force REALTIME MONOTONIC PID
//
// The reference time is a pair of readings of CLOCK_REALTIME and
// CLOCK_MONOTONIC taken together ("now") while the system clock was still
// right, before a test moves it; from then on the true time is the realtime
// reading carried forward by the monotonic clock, which no setting of the
// system clock moves.
//
// "serve" answers NTP client requests on UDP (default 127.0.0.1, port 123)
// as a stratum 1 server (RFC 5905 server mode) with that true time: the
// reply's origin timestamp is the request's transmit timestamp, its receive
// timestamp is taken as the request arrives and its transmit timestamp just
// before it is sent. Anything that is no client request of at least 48 bytes
// gets no answer. Once it listens it prints "ready" on standard output; it
// serves until it is killed.
//
// "offset" prints how far the system clock (or the time UNIX-SECONDS, e.g. a
// hardware clock's reading) is from the reference now, in seconds with six
// decimals ("-0.000123"); "set" sets the system clock to the reference plus
// SECONDS (e.g. -94608000: three years back); "force" sends PID SIGUSR1 and
// prints the seconds until the system clock is within 0.5 s of the reference
// (exit 1 and "none" when it is not within 60 s).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t kPacketSize = 48;
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
// Seconds from 1900-01-01 (the NTP epoch) to 1970-01-01.
constexpr int64_t kNtpEpochOffset = 2'208'988'800;
constexpr uint8_t kModeClient = 3;
constexpr uint8_t kModeServer = 4;
constexpr uint8_t kStratum = 1;
constexpr int8_t kPrecision = -20;  // about a microsecond
constexpr char kReferenceId[4] = {'R', 'E', 'F', 'C'};
constexpr int64_t kCorrectWithinNs = 500'000'000;
constexpr int64_t kForceWaitNs = 60 * kNanosecondsPerSecond;

struct Reference {
    int64_t realtime_ns;
    int64_t monotonic_ns;
};

int64_t ReadClock(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

// The true time now, in nanoseconds since 1970.
int64_t TrueTime(const Reference& reference) {
    return reference.realtime_ns + (ReadClock(CLOCK_MONOTONIC) - reference.monotonic_ns);
}

void PutUint32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// An NTP timestamp: seconds since 1900 (modulo 2^32, the era) and a 32-bit
// binary fraction.
void PutTimestamp(uint8_t* at, int64_t unix_ns) {
    int64_t seconds = unix_ns / kNanosecondsPerSecond;
    int64_t nanoseconds = unix_ns % kNanosecondsPerSecond;
    if (nanoseconds < 0) {
        nanoseconds += kNanosecondsPerSecond;
        --seconds;
    }
    const auto fraction =
        static_cast<uint32_t>((static_cast<uint64_t>(nanoseconds) << 32) / kNanosecondsPerSecond);
    PutUint32(at, static_cast<uint32_t>(static_cast<uint64_t>(seconds + kNtpEpochOffset)));
    PutUint32(at + 4, fraction);
}

bool ParseInteger(const char* text, int64_t* value) {
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return false;
    *value = parsed;
    return true;
}

bool ParseReference(const char* realtime, const char* monotonic, Reference* reference) {
    return ParseInteger(realtime, &reference->realtime_ns) &&
           ParseInteger(monotonic, &reference->monotonic_ns);
}

int Serve(const Reference& reference, const char* address, int port) {
    const int socket_fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (socket_fd < 0) {
        std::perror("ntp-reference: socket");
        return 1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address, &local.sin_addr) != 1) {
        std::fprintf(stderr, "ntp-reference: not an IPv4 address: %s\n", address);
        return 2;
    }
    if (bind(socket_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "ntp-reference: cannot listen on %s port %d: %s\n", address, port,
                     std::strerror(errno));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    for (;;) {
        uint8_t request[512];
        sockaddr_in peer{};
        socklen_t peer_size = sizeof peer;
        const ssize_t received = recvfrom(socket_fd, request, sizeof request, 0,
                                          reinterpret_cast<sockaddr*>(&peer), &peer_size);
        const int64_t received_at = TrueTime(reference);
        if (received < 0) {
            if (errno == EINTR) continue;
            std::perror("ntp-reference: recvfrom");
            return 1;
        }
        const uint8_t version = (request[0] >> 3) & 7;
        if (static_cast<size_t>(received) < kPacketSize || (request[0] & 7) != kModeClient ||
            version == 0) {
            continue;
        }
        uint8_t reply[kPacketSize] = {};
        reply[0] = static_cast<uint8_t>((version << 3) | kModeServer);  // no leap warning
        reply[1] = kStratum;
        reply[2] = request[2];  // the client's poll interval
        reply[3] = static_cast<uint8_t>(kPrecision);
        // Root delay 0; root dispersion 1/65536 s.
        PutUint32(reply + 8, 1);
        std::memcpy(reply + 12, kReferenceId, sizeof kReferenceId);
        PutTimestamp(reply + 16, reference.realtime_ns);  // when this clock was last set
        std::memcpy(reply + 24, request + 40, 8);         // origin: the client's transmit
        PutTimestamp(reply + 32, received_at);
        PutTimestamp(reply + 40, TrueTime(reference));
        if (sendto(socket_fd, reply, sizeof reply, 0, reinterpret_cast<const sockaddr*>(&peer),
                   peer_size) < 0) {
            std::perror("ntp-reference: sendto");
        }
    }
}

void PrintSeconds(int64_t nanoseconds) {
    const uint64_t magnitude = nanoseconds < 0 ? 0 - static_cast<uint64_t>(nanoseconds)
                                               : static_cast<uint64_t>(nanoseconds);
    const uint64_t microseconds = (magnitude + 500) / 1000;
    const char* sign = nanoseconds < 0 && microseconds > 0 ? "-" : "";
    std::printf("%s%llu.%06llu\n", sign, static_cast<unsigned long long>(microseconds / 1'000'000),
                static_cast<unsigned long long>(microseconds % 1'000'000));
}

int SetClock(const Reference& reference, int64_t seconds) {
    const int64_t target = TrueTime(reference) + seconds * kNanosecondsPerSecond;
    timespec when{};
    when.tv_sec = static_cast<time_t>(target / kNanosecondsPerSecond);
    when.tv_nsec = static_cast<long>(target % kNanosecondsPerSecond);
    if (clock_settime(CLOCK_REALTIME, &when) != 0) {
        std::perror("ntp-reference: clock_settime");
        return 1;
    }
    return 0;
}

int ForceAndTime(const Reference& reference, pid_t pid) {
    const int64_t signalled = ReadClock(CLOCK_MONOTONIC);
    if (kill(pid, SIGUSR1) != 0) {
        std::perror("ntp-reference: kill");
        return 1;
    }
    for (;;) {
        const int64_t offset = ReadClock(CLOCK_REALTIME) - TrueTime(reference);
        const int64_t waited = ReadClock(CLOCK_MONOTONIC) - signalled;
        if (offset > -kCorrectWithinNs && offset < kCorrectWithinNs) {
            std::printf("%.3f\n", static_cast<double>(waited) / kNanosecondsPerSecond);
            return 0;
        }
        if (waited > kForceWaitNs) {
            std::printf("none\n");
            return 1;
        }
        const timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
}

int Usage() {
    std::fprintf(stderr,
                 "usage: ntp-reference now\n"
                 "       ntp-reference serve REALTIME MONOTONIC [ADDRESS [PORT]]\n"
                 "       ntp-reference offset REALTIME MONOTONIC [UNIX-SECONDS]\n"
                 "       ntp-reference set REALTIME MONOTONIC SECONDS\n"
                 "       ntp-reference force REALTIME MONOTONIC PID\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    static_assert(sizeof(time_t) == 8, "the reference must reach past 2038");
    if (argc == 2 && std::strcmp(argv[1], "now") == 0) {
        // Realtime between two monotonic readings: the pair is as close as
        // two readings can be.
        const int64_t before = ReadClock(CLOCK_MONOTONIC);
        const int64_t realtime = ReadClock(CLOCK_REALTIME);
        const int64_t after = ReadClock(CLOCK_MONOTONIC);
        std::printf("%lld %lld\n", static_cast<long long>(realtime),
                    static_cast<long long>(before + (after - before) / 2));
        return 0;
    }
    Reference reference{};
    if (argc < 4 || !ParseReference(argv[2], argv[3], &reference)) return Usage();
    const char* const mode = argv[1];
    if (std::strcmp(mode, "serve") == 0 && argc <= 6) {
        int64_t port = 123;
        if (argc == 6 && (!ParseInteger(argv[5], &port) || port < 0 || port > 65535)) {
            return Usage();
        }
        return Serve(reference, argc >= 5 ? argv[4] : "127.0.0.1", static_cast<int>(port));
    }
    int64_t number = 0;
    if (std::strcmp(mode, "offset") == 0 && argc == 4) {
        PrintSeconds(ReadClock(CLOCK_REALTIME) - TrueTime(reference));
        return 0;
    }
    if (std::strcmp(mode, "offset") == 0 && argc == 5 && ParseInteger(argv[4], &number)) {
        PrintSeconds(number * kNanosecondsPerSecond - TrueTime(reference));
        return 0;
    }
    if (std::strcmp(mode, "set") == 0 && argc == 5 && ParseInteger(argv[4], &number)) {
        return SetClock(reference, number);
    }
    if (std::strcmp(mode, "force") == 0 && argc == 5 && ParseInteger(argv[4], &number) &&
        number > 0) {
        return ForceAndTime(reference, static_cast<pid_t>(number));
    }
    return Usage();
}
