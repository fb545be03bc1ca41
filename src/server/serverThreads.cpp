#include "server/serverThreads.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>

#include "server/QhProps.h"
#include "server/Ring.h"
#include "server/hubStartup.h"
#include "server/sessionRegistry.h"
#include "shared/Serial.h"
#include "shared/milliseconds.h"
#include "shared/randomNumbers.h"
#include "shared/threadExit.h"

namespace {

constexpr int kRetryPauseMicros = 3000000;       // after a failed accept or thread creation
constexpr int kShortSessionSeconds = 59;         // a session this short holds its thread
constexpr int kShortSessionHoldMicros = 30000000;
constexpr int kSerialPauseSeconds = 10;          // plus randomInt(5): 11 to 14 s
constexpr std::size_t kThreadStartSize = 80;     // "Thread start Client [%s]", 79 characters
constexpr const char* kServerTaskName = "void* serverTask(void*)";

std::atomic<int> liveConnections{0};
std::atomic<int> connectionLimit{kMaxConnectionThreads};
std::atomic<int> serialTried{0};
std::atomic<int> serialOpen{0};

// The session threads run serverTask unless a test put its own in.
ThreadEntry connectionEntryOf(const ServerTaskArgs* args) {
  return args->connectionEntry != nullptr ? args->connectionEntry : serverTask;
}

}  // namespace

ConnectionScope::ConnectionScope(ServerTaskArgs* a) : args(a), sessionLog(a->log->getName()) {
  char text[kThreadStartSize];
  formatCut(text, sizeof(text), "Thread start Client [%s]", args->io->getName());
  args->log->print(text, false);
  sessionLog.setVerbose(args->log->getVerbose());
  // Until the recorder names itself (setName) the session writes the hub
  // Log's file: through the hub Log, so the file keeps its time order.
  sessionLog.shareFileOf(args->log);
  args->io->setLog(&sessionLog);
}

ConnectionScope::~ConnectionScope() {
  // No transport may keep pointing at the session Log once it is gone.
  IO* io = args->io;
  Log* hubLog = args->log;
  // A properties reload may have handed the session Log to the ring.
  hubRing.releaseLog(&sessionLog, hubLog);
  if (io->getIoKind() == kIoKindSocket) {
    delete io;                   // closes the connection and joins its read thread
  } else {
    io->setLog(hubLog);          // the serial thread closes the port
  }
  delete args;
  Log::logf(hubLog, "closePthread [%s]", kServerTaskName);
}

void ConnectionScope::endOfSession(int64_t startedMicros) {
  const long duration = static_cast<long>((clockMonotonicMicros() - startedMicros) / 1000000);
  if (duration <= kShortSessionSeconds) sleepMicros(kShortSessionHoldMicros);
  char line[kCloseLineSize];
  formatCloseLine(line, duration);
  sessionLog.println(line);
}

void formatCloseLine(char (&out)[kCloseLineSize], long d) {
  if (d <= 119) {
    formatCut(out, sizeof(out), "CLOSE     %d secs", static_cast<int>(d));
  } else if (d <= 7199) {
    formatCut(out, sizeof(out), "CLOSE     %d minutes", static_cast<int>(d / 60));
  } else if (d <= 86399) {
    formatCut(out, sizeof(out), "CLOSE     %d hours, %d minutes", static_cast<int>(d / 3600),
              static_cast<int>((d / 60) % 60));
  } else {
    formatCut(out, sizeof(out), "CLOSE     %d days, %d hours", static_cast<int>(d / 86400),
              static_cast<int>((d / 3600) % 24));
  }
}

int liveConnectionThreads() {
  return liveConnections.load();
}

int setConnectionThreadLimit(int limit) {
  return connectionLimit.exchange(limit);
}

int startSocketThreads(Socket* sockets, uint16_t firstPort, int count, QhProps* props, Log* log,
                       GapsTable* gaps, ThreadEntry connectionEntry) {
  const unsigned lastPort = static_cast<unsigned>(firstPort) + static_cast<unsigned>(count) - 1;
  if (!checkPortRange(firstPort, count, stdout, log)) {
    std::fflush(stdout);
    return count;
  }
  int attempted = 0;
  for (unsigned port = firstPort; port <= lastPort; ++port) {
    Socket* socket = &sockets[port - firstPort];
    socket->setLog(log);
    socket->init();
    const int result = socket->bindAndListen(static_cast<int>(port));
    if (result < 0) {
      std::printf("FAILED binding to port %u.  result=%d\n", port, result);
      std::fflush(stdout);
      continue;
    }
    ++attempted;
    auto* args = new (std::nothrow) ServerTaskArgs{socket, gaps, log, props, false, connectionEntry};
    pthread_t thread{};
    const int rc = args == nullptr ? ENOMEM : pthread_create(&thread, nullptr, socketServerThread, args);
    if (rc != 0) {
      Log::logf(log, "Could not create Socket Thread. port=%u", port);
      delete args;
      continue;
    }
    pthread_detach(thread);  // a listener never ends; nobody waits for it
    Log::logf(log, "Socket Thread created port = %u thread id=%lu", port,
              static_cast<unsigned long>(thread));
  }
  return attempted;
}

void* socketServerThread(void* raw) {
  auto* listener = static_cast<ServerTaskArgs*>(raw);
  for (;;) {
    try {
      acceptConnection(listener);
    } catch (...) {
      // Nothing of ours throws; a stray exception must not end the listener.
      Log::logNow(listener->log, "socketServerThread(), unexpected exception");
      sleepMicros(kRetryPauseMicros);
    }
  }
  return nullptr;
}

bool acceptConnection(ServerTaskArgs* listener) {
  auto* listening = static_cast<Socket*>(listener->io);
  auto* client = new (std::nothrow) Socket();
  if (client == nullptr) {
    Log::logNow(listener->log, "socketServerThread(), no memory for a client socket. Port %d",
                listening->getPort());
    sleepMicros(kRetryPauseMicros);
    return false;
  }
  client->setLog(listener->log);
  listener->log->setVerbose(listener->props->getVerbose());
  if (!listening->accept(*client)) {
    Log::logNow(listener->log, "socket.accept() failed. Port %d", listening->getPort());
    delete client;
    sleepMicros(kRetryPauseMicros);
    return false;
  }
  if (isFlushBegun()) {
    // The hub is closing: a session started now would be cut off by the
    // end of the process. The recorder keeps its data for the next start.
    Log::logNow(listener->log, "socketServerThread(), hub closing: connection from %s closed",
                client->getAddress());
    delete client;
    return false;
  }
  const ThreadEntry entry = connectionEntryOf(listener);
  int rc = 0;
  int err = 0;
  // Counted before the thread exists, so the limit holds while many connect at once.
  if (liveConnections.fetch_add(1) >= connectionLimit.load()) {
    rc = EAGAIN;
    Log::logNow(listener->log, "socketServerThread(), %d connection threads, limit reached",
                liveConnections.load() - 1);
  } else {
    auto* args = new (std::nothrow)
        ServerTaskArgs{client, listener->gaps, listener->log, listener->props, false, entry};
    pthread_t thread{};
    rc = args == nullptr ? ENOMEM : pthread_create(&thread, nullptr, entry, args);
    err = errno;
    if (rc != 0) delete args;
  }
  if (rc != 0) {
    liveConnections.fetch_sub(1);
    Log::logNow(listener->log, "Could not create Server Thread [%s] err=%d errno=%d",
                client->getAddress(), rc, err);
    delete client;
    sleepMicros(kRetryPauseMicros);
    return false;
  }
  Log::logf(listener->log, "Socket Server Thread started. Port %d", listening->getPort());
  return true;
}

int startSerialTasks(Serial* serials, int count, QhProps* props, Log* log, GapsTable* gaps,
                     ThreadEntry connectionEntry) {
  int started = 0;
  for (int i = 0; i < count; ++i) {
    Serial* serial = &serials[i];
    serial->setLog(log);
    serial->configure(Serial::portName(i), 115200, "8N1");
    auto* args = new (std::nothrow) ServerTaskArgs{serial, gaps, log, props, true, connectionEntry};
    pthread_t thread{};
    const int rc = args == nullptr ? ENOMEM : pthread_create(&thread, nullptr, serialTask, args);
    if (rc != 0) {
      Log::logf(log, "Could not create serialTask. [%s]", serial->getName());
      delete args;
      continue;
    }
    pthread_detach(thread);  // a serial thread never ends
    ++started;
  }
  return started;
}

SerialTaskState startSerialState(ServerTaskArgs* args) {
  SerialTaskState s;
  s.io = args->io;
  s.gaps = args->gaps;
  s.log = args->log;
  s.props = args->props;
  s.connectionEntry = connectionEntryOf(args);
  delete args;
  s.propsTime = s.props->fileTime();
  s.enabled = s.props->getSerialEnabled();
  s.log->setVerbose(s.props->getVerbose());
  s.io->setLog(s.log);
  return s;
}

void* serialTask(void* raw) {
  SerialTaskState state = startSerialState(static_cast<ServerTaskArgs*>(raw));
  for (;;) {
    try {
      serialPass(state);
    } catch (...) {
      Log::logNow(state.log, "serialTask(), unexpected exception");
      sleepMicros(kSerialPauseSeconds * 1000000);
    }
  }
  return nullptr;
}

int serialThreadsTried() {
  return serialTried.load();
}

int serialPortsOpen() {
  return serialOpen.load();
}

bool serialPass(SerialTaskState& s) {
  bool ran = false;
  // No port is opened once the hub is closing.
  const bool opened = s.enabled && !isFlushBegun() && s.io->connect();
  // Counted open before tried, so a reader that sees all tried sees it open.
  if (opened) serialOpen.fetch_add(1);
  if (!s.tried) {
    s.tried = true;
    serialTried.fetch_add(1);
  }
  if (opened) {
    s.io->setLog(s.log);
    auto* args = new (std::nothrow) ServerTaskArgs{s.io, s.gaps, s.log, s.props, true, s.connectionEntry};
    pthread_t thread{};
    liveConnections.fetch_add(1);
    const int rc = args == nullptr ? ENOMEM : pthread_create(&thread, nullptr, s.connectionEntry, args);
    const int err = errno;
    if (rc != 0) {
      liveConnections.fetch_sub(1);
      Log::logNow(s.log, "Could not create Server Thread [%s] err=%d errno=%d", s.io->getName(), rc, err);
      delete args;
    } else {
      pthread_join(thread, nullptr);
      s.io->close();
      serialOpen.fetch_sub(1);
      ran = true;
    }
  }
  sleepMicros((kSerialPauseSeconds + randomInt(5)) * 1000000);
  if (s.props->isChanged(s.propsTime)) {
    s.props->reload();
    s.enabled = s.props->getSerialEnabled();
    s.log->setVerbose(s.props->getVerbose());
    s.propsTime = s.props->fileTime();
  }
  return ran;
}

void connectionThreadEnds(bool joined) {
  liveConnections.fetch_sub(1);
  // Nothing with a destructor is alive in the thread's frames any more.
  if (!joined) closePthread();
}
