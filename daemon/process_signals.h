// Signal state of the daemon and of the programs it runs.
//
// The daemon does not trust the signal state it inherits: whoever starts it
// (an init script, a supervisor, a shell with a pipe for a log reader) may
// have blocked or ignored signals, and a child carries the daemon's own
// state into the programs it starts unless it is reset there.
#pragma once

namespace ntpsyncd {

// At start-up, once: installs the SIGUSR1 handler, ignores SIGPIPE (a log
// reader that goes away must not end the daemon: the write fails instead),
// gives SIGCHLD its default action (an inherited "ignore" would reap the
// programs it runs before it can wait for them) and then sets an empty
// signal mask (a SIGUSR1 held pending by an inherited mask forces a sync at
// once; a SIGTERM held pending ends the daemon). Other dispositions stay as
// inherited: a deliberate ignore, such as SIGHUP under nohup, is kept.
//
// As PID 1 of its PID namespace (a container's entry point) the kernel never
// brings the daemon a signal whose action is the default one, so SIGTERM,
// SIGINT and SIGHUP get a handler that ends the daemon with exit status
// 128 + the signal's number, whatever their inherited dispositions.
void SetUpDaemonSignals();

// In a child between fork and exec, with every signal blocked: SIGUSR1
// ignored (a SIGUSR1 meant for the daemon, e.g. from `killall -USR1
// ntpsyncd`, must never end the program), every other signal at its default
// action, then an empty signal mask. Async-signal-safe.
void SetUpProgramSignals();

}  // namespace ntpsyncd
