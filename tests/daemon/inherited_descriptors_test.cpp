// Closing inherited descriptors, each way the daemon has: close_range, and
// the two fallbacks for kernels without it (the list in /proc/self/fd, and
// every number up to the descriptor limit). Each runs in a child process,
// which holds descriptors scattered over its range, more than one read of
// /proc/self/fd lists at once.
#include "inherited_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

namespace {

struct ClosingCase {
    const char* name;
    void (*close_inherited)();
};

void PrintTo(const ClosingCase& c, std::ostream* out) { *out << c.name; }

void ByProcListing() {
    if (!ntpsyncd::CloseDescriptorsListedInProc()) _exit(3);
}

class ClosingInheritedDescriptors : public testing::TestWithParam<ClosingCase> {};

// Exit status of the child: 0 when descriptors 0-2 stayed open and every
// other one is closed; 1 when one stayed open, 2 when a standard one was
// closed, 3 when the listing could not be read, 4 when the set-up failed.
TEST_P(ClosingInheritedDescriptors, ClosesEveryDescriptorAbove2AndKeeps0To2) {
    constexpr int kLimit = 400;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A low limit keeps the loop up to it short (also under an
        // emulator); the descriptors reach close to it.
        const rlimit limit{kLimit, kLimit};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(4);
        for (int fd = 3; fd < kLimit; fd += 3) {
            if (dup2(STDERR_FILENO, fd) != fd) _exit(4);
        }
        if (dup2(STDERR_FILENO, kLimit - 1) != kLimit - 1) _exit(4);
        GetParam().close_inherited();
        for (int fd = 0; fd <= 2; ++fd) {
            if (fcntl(fd, F_GETFD) == -1) _exit(2);
        }
        for (int fd = 3; fd < kLimit; ++fd) {
            if (fcntl(fd, F_GETFD) != -1) _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ClosingInheritedDescriptors,
    testing::Values(ClosingCase{"AsAtStart", ntpsyncd::CloseInheritedDescriptors},
                    ClosingCase{"ByProcListing", ByProcListing},
                    ClosingCase{"UpToTheLimit", ntpsyncd::CloseDescriptorsUpToLimit}),
    [](const testing::TestParamInfo<ClosingCase>& param_info) {
        return std::string(param_info.param.name);
    });

}  // namespace
