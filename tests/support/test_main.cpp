// GoogleTest entry point of every test binary. The process enters a private
// IPC namespace before anything else (tests must never see this machine's
// real settings queue and segment), and every case then starts in a fresh
// namespace with a fresh client state (case_isolation.h), so that each
// binary runs alone, filtered and repeated as well as one case per process.
#include <gtest/gtest.h>

#include "case_isolation.h"
#include "private_namespace.h"

int main(int argc, char** argv) {
    if (!test_support::EnterPrivateIpcNamespace()) return 2;
    testing::InitGoogleTest(&argc, argv);
    // GoogleTest owns and deletes the listener.
    testing::UnitTest::GetInstance()->listeners().Append(new test_support::CaseIsolation);
    return RUN_ALL_TESTS();
}
