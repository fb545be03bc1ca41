/*
 * Implements the TCP transport over IPv4. A listening socket is made by init() and
 * bindAndListen(), and accept() hands each new connection to a client object. An outgoing one is
 * made by connectTo(), or by connect() to the stored address. Each live connection gets a read
 * thread; poll() spots a departed peer and otherwise calls fillRing(). _changeMutex serialises who
 * replaces _nSocket, and _mutex serialises sends and the final close(), taken in that order
 * everywhere both are held. socketCount tallies descriptors across all objects.
 */
#include "shared/Socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/Log.h"
#include "shared/fixedText.h"
#include "shared/milliseconds.h"
#include "shared/printing.h"
#include "shared/randomNumbers.h"

// init() and operator= each add one; a descriptor dropped through init(), operator= or
// closeSocket() takes one off.
std::atomic<int> socketCount{0};

namespace {

// closeSocket() sleeps this long after clearing both flags and before joining the read thread.
constexpr int kCloseWaitMicros = 200000;   // before the descriptor goes
constexpr int kRetryReadMicros = 50039;    // after an interrupted or empty receive
// Set as SO_RCVTIMEO by connectTo() only; accepted clients get the send bound alone.
constexpr int kReceiveTimeoutMillis = 2000;
// A peer that stops reading fills the send buffer; a send that can move no
// byte for this long fails, so the session thread is never held for ever.
constexpr int kSendTimeoutMillis = 5000;
// flushDevice() discards at most 20 blocks of 512 bytes, 10240 bytes, per call.
constexpr int kFlushPasses = 20;
constexpr std::size_t kPeerAddressSize = 22;  // the peer's text, 21 characters
constexpr std::size_t kShownNameSize = 79;    // client names are cut at 78 characters

// Splits milliseconds into whole seconds and leftover microseconds: 5000 gives 5 s and 0 µs, 2500
// gives 2 s and 500000 µs.
timeval timeoutOf(int millis) {
  timeval t{};
  t.tv_sec = millis / 1000;
  t.tv_usec = (millis % 1000) * 1000;
  return t;
}

bool setSendTimeout(int fd) {
  const timeval timeout = timeoutOf(kSendTimeoutMillis);
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

}  // namespace

Socket::Socket() {
  _ioKind = kIoKindSocket;
  copyCut(_address, "not set");
}

Socket::~Socket() {
  if (_connected.load() || _peerGone.load()) {
    closeSocket();
  } else {
    dropDescriptor();  // a listening socket is never "connected", but its descriptor is ours
  }
}

void Socket::startup() {}

// Any descriptor held is dropped and counted off before the new one is made, so init() twice never
// leaks one. Storing also takes _mutex, so a send in progress finishes before the descriptor
// changes.
void Socket::init() {
  if (dropDescriptor()) socketCount.fetch_sub(1);
  std::lock_guard<std::mutex> change(_changeMutex);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Log* log = _log.load();
  if (fd >= 0) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _nSocket.store(fd);
    }
    const int count = socketCount.fetch_add(1) + 1;
    Log::logf(log, "Inited SOCKET _nSocket=%d num=%d", fd, count);
    seedRandom();
  } else {
    this->log("socket() call failed: %d: $s", fd);
  }
  if (log != nullptr) log->printVerbose("inited\n");
}

// A failed bind returns bindPort's result and listen() is never called; the backlog is 5.
int Socket::bindAndListen(int port, uint32_t hostAddress) {
  const int r = bindPort(port, AF_INET, hostAddress);
  if (r != 0) {
    printTimed("Cannot Bind to Port %d.  result=%d\n", port, r);
    return r;
  }
  return listen(5);
}

// hostAddress is in host byte order and htonl converts it, so 0x7F000001 binds 127.0.0.1.
// _lastError keeps the failing errno, or 0 after success.
int Socket::bindPort(int port, int family, uint32_t hostAddress) {
  sockaddr_in sa{};
  sa.sin_family = static_cast<sa_family_t>(family);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(hostAddress);
  errno = 0;
  const int r = bindAddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  _lastError.store(r == 0 ? 0 : errno);
  if (r != 0) printTimed("Bind err=%d\n", _lastError.load());
  return r;
}

// SO_REUSEADDR, whose failure is ignored, lets a restarted listener take a port whose old
// connections still linger. getsockname reads back what was actually bound, so port 0 yields the
// chosen port; binding any address on 5000 names the socket "0.0.0.0.5000".
int Socket::bindAddr(const sockaddr* address, socklen_t length) {
  const int fd = _nSocket.load();
  if (fd < 0) {
    log("Socket not initialized");
    errno = EBADF;
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int r = ::bind(fd, address, length);
  if (r < 0) {
    const int err = errno;
    const int port = address->sa_family == AF_INET
                         ? ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port)
                         : -1;
    log("Socket.bindAddr(), bind() to port %d failed: %s", port, std::strerror(err));
    errno = err;
    return r;
  }
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  char text[INET_ADDRSTRLEN] = "";
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
    inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text);
    _port = ntohs(bound.sin_port);
  }
  copyCut(_address, text);
  formatCut(_name, sizeof _name, "%s.%d", _address, _port);
  return 0;
}

int Socket::listen(int backlog) {
  Log::logf(_log.load(), "%sListening!\n", timestamp());
  const int fd = _nSocket.load();
  if (fd < 0) {
    log("Socket not initialized");
    return -1;
  }
  const int r = ::listen(fd, backlog);
  if (r < 0) log("listen() failed: %d", r);
  return r;
}

bool Socket::accept(Socket& client) {
  Log::logf(_log.load(), "%sstart accept", timestamp());
  const int fd = _nSocket.load();
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  const int d = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
  if (d < 0) {
    const int err = errno;
    _lastError.store(err);
    char reason[128];
    const char* text = strerror_r(err, reason, sizeof reason);
    Log::logNow(_log.load(), "ERROR accept():%s nSocket=%d errr=%d nRet=%d\n", text, fd, err, d);
    return false;
  }
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  char shown[kPeerAddressSize];
  copyCut(shown, text);
  _lastError.store(0);
  client = d;
  if (!setSendTimeout(d)) {
    Log::logf(_log.load(), "Socket.accept(), cannot bound sends: %s", std::strerror(errno));
  }
  copyCut(client._address, shown);
  client._port = ntohs(peer.sin_port);
  client._connected.store(d >= 0);
  formatCut(client._name, kShownNameSize, "%s Ports: client=%d server=%d", client._address,
            client._port, _port);
  Log::logf(_log.load(), "Accepted.  %s   nRet=%d", client._name, d);
  if (!client._connected.load()) return false;
  if (const int rc = client.startReadThread(); rc != 0) {
    // Without its read thread the client would look connected but never deliver.
    Log::logf(_log.load(), "Socket.accept(), no read thread: %s", std::strerror(rc));
    client.closeSocket();
    return false;
  }
  return true;
}

// A different old descriptor is dropped first, which joins the read thread, and counted off. The
// new one is stored under both locks in the same order as init() and dropDescriptor(), and
// _peerGone is cleared for the fresh connection.
Socket& Socket::operator=(int descriptor) {
  const int old = _nSocket.load();
  Log::logf(_log.load(), "SOCKET operator=  old=%d, new=%d", old, descriptor);
  if (old >= 0 && old != descriptor && dropDescriptor()) socketCount.fetch_sub(1);
  {
    std::lock_guard<std::mutex> change(_changeMutex);
    std::lock_guard<std::mutex> lock(_mutex);
    _nSocket.store(descriptor);
  }
  _peerGone.store(false);
  socketCount.fetch_add(1);
  return *this;
}

// A host starting with a digit is only parsed as a dotted address, never looked up; other names
// take getaddrinfo's first IPv4 answer. Null or empty hosts fail. Both timeouts are set before
// connecting, so a stalled peer holds a receive for at most 2 s and a send for at most 5 s.
bool Socket::connectTo(const char* host, int port) {
  Log::logf(_log.load(), "%sAttempt connect to %s:%d\n", timestamp(), host != nullptr ? host : "",
            port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool resolved = false;
  if (host != nullptr && host[0] >= '0' && host[0] <= '9') {
    resolved = inet_pton(AF_INET, host, &sa.sin_addr) == 1;
  } else if (host != nullptr && host[0] != '\0') {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found != nullptr) {
      sa.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
      resolved = true;
    }
    if (found != nullptr) freeaddrinfo(found);
  }
  if (!resolved) {
    Log::logf(_log.load(), "SOCKET Unable to determine IP for %s", host != nullptr ? host : "");
    _connected.store(false);
    return false;
  }
  const timeval timeout = timeoutOf(kReceiveTimeoutMillis);
  if (setsockopt(_nSocket.load(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
      !setSendTimeout(_nSocket.load())) {
    printMsg("%d\n", errno);
    _connected.store(false);
    return false;
  }
  const bool ok = connectAddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  _connected.store(ok);
  if (!ok) return false;
  if (const int rc = startReadThread(); rc != 0) {
    Log::logf(_log.load(), "Socket.connectTo(), no read thread: %s", std::strerror(rc));
    closeSocket();
    return false;
  }
  return true;
}

// A connect() interrupted by a signal is simply tried again.
bool Socket::connectAddr(const sockaddr* address, socklen_t length) {
  if (_nSocket.load() < 0) init();
  const int fd = _nSocket.load();
  if (fd < 0) {
    log("Socket not initialized");
    return false;
  }
  Log::logf(_log.load(), "Attempt SOCKET connect nSocket=%d", fd);
  int r;
  do {
    r = ::connect(fd, address, length);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    Log::logf(_log.load(), "SOCKET connect() failed: result=%d nSocket=%d", 0, fd);
    return false;
  }
  return true;
}

bool Socket::connect() {
  return connectTo(_address, _port);
}

bool Socket::isConnected() {
  return _connected.load();
}

void Socket::close() {
  if (_connected.load() || _peerGone.load()) closeSocket();
}

// Both flags go false first, so a later close() or the destructor does not repeat this. The read
// thread is joined before the descriptor is closed and counted off, and the log pointer is
// forgotten last.
void Socket::closeSocket() {
  _connected.store(false);
  _peerGone.store(false);
  sleepMicros(kCloseWaitMicros);
  stopReadThread();  // joined before the descriptor and the log go
  Log* log = _log.load();
  const int fd = _nSocket.load();
  if (fd >= 0) Log::logNow(log, "socket close");
  if (dropDescriptor()) {
    socketCount.fetch_sub(1);
    Log::logf(log, "Close socket. %s\n", _name);
  } else {
    Log::logf(log, "SOCKET ALREADY CLOSED  %s", _name);
  }
  _log.store(nullptr);
}

// Returns true only when it closed a descriptor. _changeMutex keeps init() and operator= from
// storing a new descriptor between the read and the close. _mutex, taken after the shutdown, keeps
// close() from racing a send.
bool Socket::dropDescriptor() {
  stopReadThread();  // the read thread uses the descriptor without a lock
  std::lock_guard<std::mutex> change(_changeMutex);
  const int fd = _nSocket.load();
  if (fd < 0) return false;
  ::shutdown(fd, SHUT_RDWR);  // a send blocked on a stalled peer gives up, and frees _mutex
  std::lock_guard<std::mutex> lock(_mutex);
  ::close(fd);
  _nSocket.store(-1);
  return true;
}

// _mutex is held for the whole loop, so two writers never interleave bytes and the descriptor
// cannot be closed mid-send. For example, n=100 with 60 bytes sent before a failure or the 5 s
// send timeout logs want=40 written=60 and returns 60.
int Socket::write(const uint8_t* buf, int n) {
  std::lock_guard<std::mutex> lock(_mutex);
  const int fd = _nSocket.load();
  if (fd < 0) {
    log("Socket not initialized");
    return -1;
  }
  if (n < 1) return 0;
  int sent = 0;
  while (sent < n) {
    // A peer that has reset the connection must not raise SIGPIPE.
    const ssize_t r = ::send(fd, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 1) {
      Log::logf(_log.load(), "INCOMPLETE SEND. want to send=%d  written=%d", n - sent, sent);
      return sent;
    }
    sent += static_cast<int>(r);
  }
  return n;
}

void Socket::flushDevice() {
  if (!_connected.load()) return;
  uint8_t discard[512];
  for (int i = 0; i < kFlushPasses; ++i) {
    if (readRaw(discard, sizeof discard) <= 0) break;
  }
}

// Once _peerGone is set, no more reads are made. The connection stays marked connected only until
// the session has emptied what was already taken in.
void Socket::poll() {
  if (!_connected.load()) return;
  if (_peerGone.load()) {
    // Connected until the session has taken what arrived before the end.
    if (available() == 0) _connected.store(false);  // ends the read loop
    return;
  }
  const int fd = _nSocket.load();
  if (fd >= 0 && bytesAvailable() == 0) {
    // Readable with nothing waiting means the peer closed or reset the
    // connection: FIONREAD alone would answer 0 for ever.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      uint8_t probe;
      const ssize_t r = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      const int err = errno;
      // EAGAIN, EWOULDBLOCK or EINTR mean nothing is lost and fall through to fillRing(). r == 0
      // is an orderly close, recorded as _lastError 0.
      if (r == 0 || (r < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) {
        _lastError.store(r == 0 ? 0 : err);
        Log::logf(_log.load(), "Socket.poll(), the peer went away: %s",
                  r == 0 ? "end of file" : std::strerror(err));
        _peerGone.store(true);
        return;
      }
    }
  }
  fillRing();
}

// A closed descriptor and a failed ioctl both answer 0, indistinguishable from an empty socket;
// poll() probes further for that reason.
int Socket::bytesAvailable() {
  const int fd = _nSocket.load();
  int n = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

// recv() is never asked for more than FIONREAD reports, so it returns without waiting even on a
// socket with no receive timeout. With 300 bytes waiting and n=512, at most 300 are read. EINTR
// and EAGAIN cost a pause and give 0; other errors give -1 with _lastError set.
int Socket::readRaw(uint8_t* buf, int n) {
  _lastError.store(0);
  const int fd = _nSocket.load();
  if (fd < 0) {
    log("Socket not initialized");
    return -1;
  }
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) != 0) waiting = 0;
  const int m = waiting < n ? waiting : n;
  if (m <= 0) return 0;
  const ssize_t r = ::recv(fd, buf, static_cast<std::size_t>(m), 0);
  if (r >= 0) return static_cast<int>(r);
  const int err = errno;
  _lastError.store(err);
  char reason[128];
  const char* text = strerror_r(err, reason, sizeof reason);
  Log::logf(_log.load(), "**** Read() error=%d=%s", err, text);
  if (err == EINTR || err == EAGAIN) {
    Log::logf(_log.load(), "...continuing... ");
    sleepMicros(kRetryReadMicros);
    return 0;
  }
  return -1;
}

int Socket::startReadThread() {
  return startThread(&Socket::readLoopHelper);
}

void* Socket::readLoopHelper(void* arg) {
  runReadLoop(static_cast<Socket*>(arg), "static void* Socket::readLoopHelper(void*)");
  return nullptr;
}
