#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "shared/Clock.h"
#include "shared/IO.h"
#include "shared/Log.h"
#include "shared/Socket.h"
#include "shared/fixedText.h"

class GapsTable;
class QhProps;
class Serial;

// The hub's server threads: one listener thread per bound TCP port, one
// serial thread per COM port, and one connection thread (serverTask) per
// accepted socket or opened port, which runs one recorder session.
//
// Lifetimes: the listening sockets, the serial transports, the hub Log, the
// properties and the gap table belong to hubMain and are never freed, so the
// listener and serial threads, which never end, may keep pointers to them. A
// connection thread owns its client socket (listener) or borrows the serial
// transport, which its serial thread touches again only after joining it.

using ThreadEntry = void* (*)(void*);

// The argument block of every server thread, made on the heap by the
// thread's starter. A listener keeps its block for ever; a serial thread
// frees its block at its start; a connection thread frees its block at its
// end; a starter whose thread could not be created frees the block at once.
struct ServerTaskArgs {
  IO* io = nullptr;              // listening socket, serial transport or connected transport
  GapsTable* gaps = nullptr;     // shared gap table
  Log* log = nullptr;            // the hub Log "qh"
  QhProps* props = nullptr;      // the hub properties
  // Set by a serial thread, which joins its connection thread: the
  // connection thread then ends without detaching itself.
  bool joined = false;
  // What a connection thread runs: serverTask; tests put a stand-in here.
  ThreadEntry connectionEntry = nullptr;
};

// Binds each port of firstPort..firstPort+count-1 (socket i serves port
// firstPort + i) and starts its listener thread. count 0 or less prints "Bad
// port range. %u to %u.\n" and a failed bind "FAILED binding to port %u.
// result=%d\n", both on standard output whatever the print switch says.
// Returns the number of ports that got as far as the thread creation.
int startSocketThreads(Socket* sockets, uint16_t firstPort, int count, QhProps* props, Log* log,
                       GapsTable* gaps, ThreadEntry connectionEntry = nullptr);
// The listener thread body: acceptConnection for ever.
void* socketServerThread(void* args);
// One pass of the listener: a new client socket, the hub Log's verbosity
// from "verbose", accept, and a connection thread for the client. Failures
// (accept, thread creation, the connection limit) are logged, the client
// socket deleted and the thread pauses 3 s. Once the shutdown flush has
// begun (sessionRegistry.h) a client is logged and closed at once. True
// when a connection thread was started.
bool acceptConnection(ServerTaskArgs* listener);

// Configures serial i for Serial::portName(i), 115200 baud, "8N1" and
// starts its serial thread. Returns the number of threads started.
int startSerialTasks(Serial* serials, int count, QhProps* props, Log* log, GapsTable* gaps,
                     ThreadEntry connectionEntry = nullptr);

// What a serial thread keeps between its passes.
struct SerialTaskState {
  IO* io = nullptr;
  GapsTable* gaps = nullptr;
  Log* log = nullptr;
  QhProps* props = nullptr;
  ThreadEntry connectionEntry = nullptr;
  time_t propsTime = 0;          // the properties file's time when last read
  bool enabled = true;           // "serialenabled" = 1
  bool tried = false;            // the first pass has tried the port
};
// The serial thread body: frees its block, then serialPass for ever.
void* serialTask(void* args);
// Takes over the block's pointers and frees it; reads the switch and the
// verbosity and gives the transport the hub Log.
SerialTaskState startSerialState(ServerTaskArgs* args);
// One pass of a serial thread: when enabled, the hub not closing and the
// port opens, a session on a connection thread, joined, then the port closed; a pause of 10 to
// 14 s; the properties re-read when their file changed. True when a session
// ran.
bool serialPass(SerialTaskState& state);

// Serial threads past their first try at their port (opened, refused, or
// serial switched off), and serial ports open now; the start-up's "serves
// nothing" check reads them.
int serialThreadsTried();
int serialPortsOpen();

// The connection thread body: one session (SeisServerState) from init to
// its end, the "CLOSE" line, the transport deleted (socket) or handed back
// to the hub Log (serial), and the thread ended.
void* serverTask(void* args);

// Live connection threads, counted from their creation by a listener or a
// serial thread to their last step. Above the limit a listener treats a
// new connection like a failed thread creation.
constexpr int kMaxConnectionThreads = 1000;
int liveConnectionThreads();
// Test seam: the limit in force (kMaxConnectionThreads unless set); returns
// the previous one.
int setConnectionThreadLimit(int limit);

// "CLOSE     %d secs" (up to 119 s), "CLOSE     %d minutes" (up to 7199),
// "CLOSE     %d hours, %d minutes" (up to 86399) or "CLOSE     %d days, %d
// hours" into out (at most 58 characters).
constexpr std::size_t kCloseLineSize = 59;
void formatCloseLine(char (&out)[kCloseLineSize], long durationSeconds);

// The pieces of a connection thread that need no session type: the
// "Thread start Client" line, the session Log given to the transport, and
// at the end the hub Log given back to the ring where it held the session
// Log, the transport deleted (socket) or handed back to the hub Log
// (serial), the block freed and "closePthread [...]" logged.
struct ConnectionScope {
  explicit ConnectionScope(ServerTaskArgs* args);
  ~ConnectionScope();
  ConnectionScope(const ConnectionScope&) = delete;
  ConnectionScope& operator=(const ConnectionScope&) = delete;
  // After the session's loop: the duration from the end of its init
  // (startedMicros, of clockMonotonicMicros), the 30 s hold of a short
  // session, the CLOSE line on the session Log.
  void endOfSession(int64_t startedMicros);
  ServerTaskArgs* args;
  Log sessionLog;                // named like the hub Log, writing through it until renamed
};

// The last step of a connection thread: it no longer counts as live, and a
// thread nobody joins detaches itself and exits. Call it from the thread
// function itself, where no local with a destructor is alive.
void connectionThreadEnds(bool joined);

// Runs one session of type Session on a connection thread: the body of
// serverTask, open to a stand-in session in tests. Session needs
// `int init(IO*, QhProps*, GapsTable*, Log*)` (1 for success) and `void
// run()`. The session is destroyed before its socket and its Log.
template <class Session>
void runConnection(ServerTaskArgs* args) {
  // The scope holds the session Log and outlives the session; its
  // destructor hands the transport away from that Log before it goes.
  ConnectionScope scope(args);
  Session session;
  const int ok = session.init(args->io, args->props, args->gaps, &scope.sessionLog);
  // Monotonic: a step of the wall clock neither shortens nor lengthens it.
  const int64_t started = clockMonotonicMicros();
  if (ok == 1) session.run();
  scope.endOfSession(started);
}

// A connection thread body over Session: serverTask is
// connectionThreadMain<SeisServerState>.
template <class Session>
void* connectionThreadMain(void* raw) {
  auto* args = static_cast<ServerTaskArgs*>(raw);
  const bool joined = args->joined;
  Log* hubLog = args->log;
  try {
    runConnection<Session>(args);
  } catch (...) {
    // Nothing of ours throws; the thread still ends in order.
    Log::logNow(hubLog, "serverTask(), unexpected exception");
  }
  connectionThreadEnds(joined);
  return nullptr;
}
