#pragma once

// SIGTERM, SIGINT and SIGHUP (a service manager's stop, Ctrl-C, a closed
// terminal) stop the hub as the shutdown file does. The handler only notes
// the signal; the main thread's shutdown poll looks at the note every second
// and runs the ordinary shutdown. Only the main thread takes the signals, so
// no system call of a session, listener or worker thread is interrupted by
// them.

// Installs the handler and blocks the three signals on the calling thread,
// so every thread started from it afterwards keeps them blocked. A SIGHUP
// that the starting process ignored (nohup) stays ignored. Call on the main
// thread before any other thread starts.
void installStopSignals();
// The calling thread (the main thread, at its shutdown poll) takes the
// signals from now on; one sent while they were blocked arrives now.
void acceptStopSignals();
// The signal that asked the hub to stop (SIGTERM, SIGINT or SIGHUP), 0 when
// none.
int stopSignalReceived();
// The handler itself: notes sig. Async-signal-safe.
void noteStopSignal(int sig);
// Tests only: forgets a noted signal.
void forgetStopSignal();
