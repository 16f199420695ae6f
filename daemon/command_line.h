// The daemon's command line: none to run, or a request for its version.
//
//   ntpsyncd              run (the daemon)
//   ntpsyncd --version    print "ntpsyncd X.Y.Z" and exit 0 (also -V)
//
// Anything else is refused with a usage line and exit status 2, before the
// daemon registers with the settings server or syncs: a mistyped option
// must never start a second daemon that sets the clock.
#pragma once

namespace ntpsyncd {

// What the command line asks for.
inline constexpr int kRunDaemon = -1;
inline constexpr int kUsageExitStatus = 2;

// kRunDaemon when there are no arguments. Otherwise it has done what the
// arguments ask and returns the exit status: 0 once `version_text` and a
// line feed are written to standard output, 1 when that write failed (a
// line on standard error says why), 2 for any other argument, after the
// usage line on standard error.
int HandleCommandLine(int argc, const char* const argv[], const char* version_text);

}  // namespace ntpsyncd
