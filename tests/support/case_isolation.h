// Isolation of test cases inside one test process. Every case starts in an
// IPC namespace of its own, with no queue or segment under any key and the
// kernel's default IPC limits, and with the settings client's state as a
// program finds it at start. So a test binary gives the same results whether
// CTest runs each case in a process of its own or a developer runs the whole
// binary, a filtered part of it, or --gtest_repeat=N (e.g. under a debugger).
//
// unshare(CLONE_NEWIPC) moves only the calling thread, and GoogleTest runs
// every case on the main thread, so the threads and processes a case starts
// live in that case's namespace. A thread of a case that is still running
// once the case has ended (a stand-in server that was never stopped) would
// outlive it in the old namespace; the case fails instead.
#pragma once

#include <gtest/gtest.h>

namespace test_support {

class CaseIsolation : public testing::EmptyTestEventListener {
  public:
    // Starts and joins one thread, so that threads a runtime starts along
    // with a program's first thread (ThreadSanitizer's background thread)
    // exist before the first case and are not taken for the case's own.
    CaseIsolation();
    // Before the fixture is built: a fresh IPC namespace and client state.
    void OnTestStart(const testing::TestInfo& test) override;
    // After the fixture is gone: no thread that the case started still runs.
    void OnTestEnd(const testing::TestInfo& test) override;
};

}  // namespace test_support
