// Signal state of the daemon and of the programs it runs.
//
// The daemon does not trust the signal state it inherits: whoever starts it
// (an init script, a supervisor, a shell with a pipe for a log reader) may
// have blocked or ignored signals, and a child carries the daemon's own
// state into the programs it starts unless it is reset there.
#pragma once

namespace ntpsyncd {

// The very first thing at start-up, before anything is written: ignores
// SIGPIPE, so that a standard error whose reader has gone (a pipe to a
// logger that is missing or has ended) gives failed writes, never the end
// of the daemon, not even on its first line.
void IgnoreBrokenPipes();

// At start-up, once registered: installs the SIGUSR1 handler, keeps SIGPIPE
// ignored, gives SIGCHLD its default action (an inherited "ignore" would reap the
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
// ntpsyncd`, must never end the program), SIGPIPE ignored (the programs
// write to the daemon's streams: when a log reader on the other end of a
// pipe has gone, their writes fail instead of ending them, so a lost logger
// never turns a good sync into a failed one), every other signal at its
// default action, then an empty signal mask. Async-signal-safe.
void SetUpProgramSignals();

}  // namespace ntpsyncd
