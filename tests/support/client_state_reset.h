// Puts the settings client's process-wide state back to how a program finds
// it at start, so that a test case never inherits the client of the case
// that ran before it in the same process (a filtered or repeated run of a
// test binary, or a run under a debugger).
#pragma once

namespace test_support {

// Sets client id, queue id, segment id and segment size to 0 and frees the
// client lock left by an earlier case. A lock that is still held (a thread
// of an earlier case inside a request) cannot be freed safely: it is left
// allocated, the state is reset all the same, and the result is false.
bool ResetClientState();

}  // namespace test_support
