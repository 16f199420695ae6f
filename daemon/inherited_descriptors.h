// Descriptors above 2 that the daemon inherits from whoever starts it.
//
// A daemon started from a program that does not mark its descriptors
// close-on-exec (a web server's CGI running `S49ntpsyncd restart`, a shell
// with a file open on descriptor 3) would hold them for its whole life: a
// listening socket kept open in the daemon stops that server from binding
// its port again, a pipe kept open stops its reader from ever seeing the
// end. The daemon uses none of them, and neither do the programs it runs.
#pragma once

namespace ntpsyncd {

// Closes every descriptor above 2, at start-up, before the daemon opens
// anything of its own: with close_range(2) where the kernel has it (Linux
// 5.9 and later), otherwise with one of the two fallbacks below.
void CloseInheritedDescriptors();

// The fallbacks, also used by the tests. Each closes every descriptor above
// 2 that the process has:
// - by the list in /proc/self/fd; false when that cannot be opened or read
//   (no /proc), and then some may be left;
bool CloseDescriptorsListedInProc();
// - by closing every number from 3 up to the limit of open descriptors
//   (RLIMIT_NOFILE), which needs no /proc.
void CloseDescriptorsUpToLimit();

}  // namespace ntpsyncd
