// The forked stand-in server: the child serves until the test closes the
// control pipe, then reports its tally on the report pipe.
#include "forked_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "stand_in_server.h"

namespace robustness {
namespace {

// The child's first message on the report pipe, sent as raw bytes: ready is 1 once the server has
// started, with its queue id.
struct Report {
    int32_t ready = 0;
    int32_t queue_id = -1;
};

// Moves all `size` bytes with `transfer` (read or write), through
// interruptions and partial transfers; false at an error or the pipe's end.
template <typename Byte, typename Transfer>
bool TransferAll(Transfer transfer, int fd, Byte* at, size_t size) {
    while (size > 0) {
        const ssize_t moved = transfer(fd, at, size);
        // A read that returns 0 (the writer closed the pipe) ends the transfer as a failure, like
        // an error other than EINTR.
        if (moved < 0 && errno == EINTR) continue;
        if (moved <= 0) return false;
        at += moved;
        size -= static_cast<size_t>(moved);
    }
    return true;
}

bool WriteAll(int fd, const void* bytes, size_t size) {
    return TransferAll(write, fd, static_cast<const char*>(bytes), size);
}

bool ReadAll(int fd, void* bytes, size_t size) {
    return TransferAll(read, fd, static_cast<char*>(bytes), size);
}

[[noreturn]] void Serve(int control_fd, int report_fd, uint32_t max_delay_us, uint64_t seed) {
    // The child dies with the test process, so it never keeps serving on its own.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    traffic::ServerTally tally;
    Report report;
    {
        stand_in::StandInServer server;
        traffic::ServeTraffic(&server, &tally, max_delay_us, seed);
        report.ready = server.Start() ? 1 : 0;
        report.queue_id = server.queue_id();
        if (!WriteAll(report_fd, &report, sizeof report) || report.ready == 0) _exit(1);
        char byte;
        // Blocks until the test closes its end of the control pipe (read returns 0); any byte
        // written would also end serving.
        while (read(control_fd, &byte, 1) < 0 && errno == EINTR) {
        }
        server.Stop();
    }
    _exit(WriteAll(report_fd, &tally, sizeof tally) ? 0 : 1);
}

}  // namespace

ForkedServer::~ForkedServer() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (control_fd_ >= 0) close(control_fd_);
    if (report_fd_ >= 0) close(report_fd_);
}

bool ForkedServer::Start(uint32_t max_delay_us, uint64_t seed) {
    int control[2];
    int report[2];
    // O_CLOEXEC keeps these pipes out of any program the test later executes.
    if (pipe2(control, O_CLOEXEC) != 0) return false;
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
        close(control[1]);
        close(report[0]);
        // Serve never returns, so the child never runs the parent's code below.
        Serve(control[0], report[1], max_delay_us, seed);
    }
    close(control[0]);
    close(report[1]);
    control_fd_ = control[1];
    report_fd_ = report[0];
    if (pid_ < 0) return false;
    Report ready;
    // Waits for the child's ready report; a child that exits first gives end of file, and Start
    // fails.
    if (!ReadAll(report_fd_, &ready, sizeof ready) || ready.ready != 1) return false;
    queue_id_ = ready.queue_id;
    return true;
}

bool ForkedServer::Stop(traffic::ServerTally* tally) {
    if (pid_ <= 0) return false;
    // Closing the control pipe is the stop signal.
    close(control_fd_);
    control_fd_ = -1;
    const bool reported = ReadAll(report_fd_, tally, sizeof *tally);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // Succeeds only when the whole tally arrived and the child exited with 0.
    return reported && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace robustness
