// Isolation of test processes: every test process runs in an IPC namespace of
// its own, so tests never see this machine's real settings queue and segment
// under 0x36F9, and tests may run in parallel. A test that cannot get its
// namespace fails loudly; it never quietly runs against the real objects.
// (case_isolation.h gives every test case a fresh one on top.)
#pragma once

namespace test_support {

// Moves the calling thread, and every thread and process it starts from then
// on, into a new IPC namespace; called before any other thread is started it
// moves the whole process. On failure writes a clear message to standard
// error and returns false.
bool EnterPrivateIpcNamespace();

}  // namespace test_support
