// ntp-reference, the NTP server of the ARM-kernel stage's real sync: its
// replies must be ones that a real NTP client accepts and sets the clock
// from, and it must keep the reference time it was given however far that is
// from this machine's clock.
//
// Each case runs in a network namespace of its own, with only its loopback
// interface up: the server never listens on this machine's network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ntp_reference_program.h"

namespace {

constexpr int kPort = 12123;
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr int64_t kNtpEpochOffset = 2'208'988'800;
// The reference lies this far ahead of the machine's clock.
constexpr int64_t kAhead = 1000 * 86'400;
constexpr int kReplyWaitMs = 10'000;
constexpr int kSilenceMs = 300;

int64_t ReadClock(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

uint32_t GetUint32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

// An NTP timestamp of this era as seconds since 1970.
double UnixSeconds(const uint8_t* at) {
    return static_cast<double>(GetUint32(at)) - static_cast<double>(kNtpEpochOffset) +
           static_cast<double>(GetUint32(at + 4)) / 4'294'967'296.0;
}

// Runs ntp-reference with `arguments`; its standard output is readable at
// `*output`. The child's pid, or -1.
pid_t StartProgram(const std::vector<std::string>& arguments, int* output) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return -1;
    std::vector<std::string> words;
    for (const char* const* word = kNtpReferenceCommand; *word != nullptr; ++word) {
        words.emplace_back(*word);
    }
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipe_ends[1]);
    *output = pipe_ends[0];
    return child;
}

// Reads `fd` until a line feed, end of file or the guard time.
std::string ReadLine(int fd) {
    std::string line;
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, kReplyWaitMs) == 1) {
        char c = 0;
        if (read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

class NtpReference : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "no private network namespace: " << strerror(errno);
        const int control = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(control, 0);
        ifreq loopback{};
        std::strcpy(loopback.ifr_name, "lo");
        loopback.ifr_flags = IFF_UP;
        ASSERT_EQ(ioctl(control, SIOCSIFFLAGS, &loopback), 0) << strerror(errno);
        close(control);

        reference_realtime_ = ReadClock(CLOCK_REALTIME) + kAhead * kNanosecondsPerSecond;
        reference_monotonic_ = ReadClock(CLOCK_MONOTONIC);
    }

    void TearDown() override {
        if (server_ > 0) {
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
        if (output_ >= 0) close(output_);
        if (client_ >= 0) close(client_);
    }

    std::vector<std::string> Reference() const {
        return {std::to_string(reference_realtime_), std::to_string(reference_monotonic_)};
    }

    // The reference time now, seconds since 1970.
    double ReferenceNow() const {
        return static_cast<double>(reference_realtime_ +
                                   (ReadClock(CLOCK_MONOTONIC) - reference_monotonic_)) /
               static_cast<double>(kNanosecondsPerSecond);
    }

    void StartServer() {
        std::vector<std::string> arguments = {"serve"};
        for (const std::string& part : Reference()) arguments.push_back(part);
        arguments.insert(arguments.end(), {"127.0.0.1", std::to_string(kPort)});
        server_ = StartProgram(arguments, &output_);
        ASSERT_GT(server_, 0);
        ASSERT_EQ(ReadLine(output_), "ready");
        client_ = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(client_, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(kPort);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(client_, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    }

    // Sends `packet`; the reply, or an empty one when none came within
    // `wait_ms`.
    std::vector<uint8_t> Ask(const std::vector<uint8_t>& packet, int wait_ms = kReplyWaitMs) {
        EXPECT_EQ(send(client_, packet.data(), packet.size(), 0),
                  static_cast<ssize_t>(packet.size()));
        pollfd ready{client_, POLLIN, 0};
        if (poll(&ready, 1, wait_ms) != 1) return {};
        std::vector<uint8_t> reply(512);
        const ssize_t got = recv(client_, reply.data(), reply.size(), 0);
        reply.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return reply;
    }

    int64_t reference_realtime_ = 0;
    int64_t reference_monotonic_ = 0;
    pid_t server_ = -1;
    int output_ = -1;
    int client_ = -1;
};

// A client request of `version` (mode 3) with a recognisable transmit time.
std::vector<uint8_t> ClientRequest(uint8_t version, uint8_t mode = 3) {
    std::vector<uint8_t> request(48, 0);
    request[0] = static_cast<uint8_t>(version << 3 | mode);
    request[2] = 6;  // poll 2^6 s
    const uint8_t transmit[8] = {0xE1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    std::memcpy(request.data() + 40, transmit, sizeof transmit);
    return request;
}

TEST_F(NtpReference, AnswersAClientRequestWithTheReferenceTime) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    for (const uint8_t version : {3, 4}) {
        SCOPED_TRACE(testing::Message() << "NTP version " << int{version});
        const std::vector<uint8_t> request = ClientRequest(version);
        const double before = ReferenceNow();
        const std::vector<uint8_t> reply = Ask(request);
        const double after = ReferenceNow();
        ASSERT_EQ(reply.size(), 48u);
        EXPECT_EQ(reply[0], version << 3 | 4) << "no leap warning, the version, server mode";
        EXPECT_EQ(reply[1], 1) << "stratum";
        EXPECT_EQ(reply[2], request[2]) << "poll";
        EXPECT_EQ(std::memcmp(reply.data() + 24, request.data() + 40, 8), 0)
            << "origin must be the request's transmit timestamp";
        const double reference_set = UnixSeconds(reply.data() + 16);
        const double received = UnixSeconds(reply.data() + 32);
        const double transmitted = UnixSeconds(reply.data() + 40);
        EXPECT_LE(reference_set, received);
        EXPECT_LE(received, transmitted);
        // The reference time, not the machine's clock (which lies kAhead
        // behind); the margin covers a timestamp's rounding.
        EXPECT_GE(received, before - 0.001);
        EXPECT_LE(transmitted, after + 0.001);
    }
}

TEST_F(NtpReference, AnswersNothingButClientRequests) {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    std::vector<uint8_t> short_request = ClientRequest(4);
    short_request.resize(47);
    const struct {
        const char* what;
        std::vector<uint8_t> packet;
    } ignored[] = {
        {"47 bytes", short_request},          {"symmetric active", ClientRequest(4, 1)},
        {"server mode", ClientRequest(4, 4)}, {"broadcast", ClientRequest(4, 5)},
        {"version 0", ClientRequest(0)},
    };
    for (const auto& packet : ignored) {
        EXPECT_TRUE(Ask(packet.packet, kSilenceMs).empty()) << packet.what;
    }
    EXPECT_EQ(Ask(ClientRequest(4)).size(), 48u) << "the server must still answer";
}

TEST_F(NtpReference, OffsetIsTheSystemClockMinusTheReference) {
    std::vector<std::string> arguments = {"offset"};
    for (const std::string& part : Reference()) arguments.push_back(part);
    server_ = StartProgram(arguments, &output_);
    ASSERT_GT(server_, 0);
    const std::string offset = ReadLine(output_);
    int status = 0;
    ASSERT_EQ(waitpid(server_, &status, 0), server_);
    server_ = -1;
    EXPECT_EQ(status, 0);
    ASSERT_EQ(offset.find('.'), offset.size() - 7) << offset;
    EXPECT_NEAR(std::strtod(offset.c_str(), nullptr), -static_cast<double>(kAhead), 1.0) << offset;
}

}  // namespace
