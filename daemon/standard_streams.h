// The standard descriptors 0, 1 and 2 at the daemon's start.
//
// A daemon started with one of them closed (`ntpsyncd 2>&-`, as some
// supervisors and wrappers do) would hand that number to the next file or
// pipe it opens: its lines on standard error would then land in the status
// file or in the pipe that reports a failed exec, and its programs would
// inherit a closed descriptor where they expect a stream.
#pragma once

namespace ntpsyncd {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Streams
// that are open stay as they are; lines written to a stream that was closed
// go nowhere. Call first, before anything opens a descriptor.
void OpenClosedStandardStreams();

}  // namespace ntpsyncd
