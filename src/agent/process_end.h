#pragma once
// The one way the agent's process ends, and the one place that decides its
// exit code.
//
// Detached threads (a routine left behind in a hung call, the logger's error
// drain) may still be using the process-wide objects when the main thread
// decides to leave. Running static destructors under them (the logger,
// AppConfig, the Program, the service handle) would crash a process that is
// only stopping, so the process flushes its standard streams and leaves with
// _exit: destructors and atexit handlers never run. A stream whose lock a
// thread left behind holds (a write to a journal that stopped reading) is
// not flushed: waiting for that lock could keep the process alive for ever.
// Whatever must reach the disk is written by the code that owns it before it
// returns (config.yml is replaced atomically; the loggers flush each entry).
//
// In a service run the main thread alone ends the process: it waits for the
// first of a stop signal or a request from the monitor (requestEnd), stops
// the Program, and leaves with the code of whichever cause came first.

namespace agent {

[[noreturn]] void endProcess(int code);

// Records `code` as the exit code unless an earlier cause recorded one.
// Safe from any thread.
void recordEndCode(int code);
// The code recorded first, or `otherwise` when none was.
int endCode(int otherwise);
// Records `code` (see above) and wakes the main thread's wait for a stop
// signal, which then stops the Program and ends the process.
void requestEnd(int code);

}  // namespace agent
