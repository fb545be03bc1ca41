#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "shared/IO.h"

// Descriptors made or taken over by sockets minus those closed; only shown
// in log lines.
extern std::atomic<int> socketCount;

// The transport over one TCP connection, in one of two roles: a listening
// socket (init, bindAndListen, then accept again and again), or a client
// handed to a session, which accept fills in and starts. It can also
// connect out to a host. A descriptor of -1 means "no socket"; 0 is a
// descriptor like any other.
//
// The read thread (bytesAvailable, readRaw) and the session thread (write,
// flushDevice, close) share the descriptor. close stops and joins the read
// thread, and closes the descriptor under the transport's mutex, which
// write holds while it sends, so a send never reaches a descriptor number
// that the system has already given to someone else.
//
// Every log line goes to the transport's Log, and only when one is set;
// startup, bindPort and bindAndListen print on the console instead.
class Socket : public IO {
 public:
  static constexpr std::size_t kAddressSize = 30;  // 29 characters

  Socket();
  ~Socket() override;

  static void startup();                          // nothing to start on this system

  void init() override;                           // a new IPv4 stream socket
  // Binds port (0: any free port, see getPort) on hostAddress (host order;
  // any local address by default) and listens with a backlog of 5. 0 on
  // success; the negative bind or listen result otherwise (printed).
  int bindAndListen(int port, uint32_t hostAddress = INADDR_ANY);
  // 0, or the negative bind result (printed "Bind err=%d").
  int bindPort(int port, int family, uint32_t hostAddress);
  int bindAddr(const sockaddr* address, socklen_t length);
  int listen(int backlog);
  // Waits for the next connection and hands it to client, connected and
  // with its read thread running. False when accept fails (logged).
  bool accept(Socket& client);
  // Takes over a descriptor: an earlier one of this socket is closed.
  Socket& operator=(int descriptor);
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Connects to host (dotted IPv4, or a name resolved to its first IPv4
  // address) and starts the read thread. False when it cannot (logged).
  bool connectTo(const char* host, int port);
  bool connectAddr(const sockaddr* address, socklen_t length);
  bool connect() override;                        // connectTo(address, port)
  bool isConnected() override;
  void close() override;                          // closeSocket when connected
  // Stops the read thread, closes the descriptor, forgets the log.
  void closeSocket();
  // All n bytes, fewer when the peer goes away midway or takes no byte for
  // 5 s (logged), -1 with no descriptor. Never raises SIGPIPE.
  int write(const uint8_t* buf, int n) override;
  void flushDevice() override;
  // One pass of the read thread: fills the ring. When the peer has closed
  // or reset the connection (logged) the transport stops being connected as
  // soon as the ring is empty, so what came before the end is still read.
  void poll() override;
  int bytesAvailable() override;
  int readRaw(uint8_t* buf, int n) override;
  int startReadThread() override;

  const char* getAddress() const { return _address; }
  uint16_t getPort() const { return _port; }
  int getDescriptor() const { return _nSocket.load(); }

 private:
  static void* readLoopHelper(void* arg);
  // Stops the read thread and closes the descriptor, if any; true when
  // there was one. Unblocks a send in progress first. Holds _changeMutex.
  bool dropDescriptor();

  // Serialises every change of the descriptor (init, operator=, close), so
  // the number a closer shuts down is still ours. Taken before _mutex.
  std::mutex _changeMutex;

  char _address[kAddressSize] = {};  // bound or peer address; the host for connect
  uint16_t _port = 0;                // bound or peer port; the port for connect
  // The descriptor, -1 when none. Changed under _changeMutex and _mutex;
  // read freely.
  std::atomic<int> _nSocket{-1};
  // Set by the read thread when the peer went away: the descriptor is still
  // ours to close, though the transport no longer counts as connected.
  std::atomic<bool> _peerGone{false};
};
