/*
 * Exercises Socket over real loopback TCP connections. A Listener binds a port the kernel picks,
 * and a Peer plays the remote end with raw system calls. Each test then checks Socket's return
 * values, its log lines and its side effects. Tests that read the log put a Log under a temporary
 * base folder and read its text once the Log's scope has ended. FakeClock records sleeps instead
 * of waiting, so a close's pause shows up as a 200000 microsecond entry, and thread and descriptor
 * counts taken before and after show that accepts and closes leave nothing behind.
 */
#include "shared/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/Usb.h"
#include "shared/fixedText.h"
#include "shared/hubGlobals.h"
#include "support/BaseDirScope.h"
#include "support/FakeClock.h"
#include "support/ResourceCounts.h"
#include "support/TempDir.h"
#include "support/byteRuns.h"
#include "support/receiveWithin.h"
#include "support/waitFor.h"

namespace {

// A recorder's end of the line: a plain client socket on 127.0.0.1.
class Peer {
 public:
  // Connects at construction and never throws: a failed socket() leaves _fd at -1, so connect
  // fails too and only _connected records it, which is why tests assert connected() first.
  explicit Peer(uint16_t port) {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    _connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  // Adopts a descriptor already open; a negative one counts as not connected and is never closed.
  explicit Peer(int fd) : _fd(fd), _connected(fd >= 0) {}
  // Closes only a live descriptor, so after reset() has set _fd to -1 nothing is closed twice.
  ~Peer() {
    if (_fd >= 0) ::close(_fd);
  }
  // A copy would share the descriptor and close it twice.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return _connected; }
  int fd() const { return _fd; }
  // Gives the ephemeral port the kernel chose for this end, which an accepted Socket must report
  // as its peer port; if getsockname fails, sa stays zeroed and 0 comes back.
  uint16_t localPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  // MSG_NOSIGNAL keeps a send to a dead peer from raising SIGPIPE here, and a partial send counts
  // as failure because the result must equal the full size.
  bool send(const std::vector<uint8_t>& bytes) {
    return ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  std::vector<uint8_t> receive(std::size_t n, int timeoutMillis = 3000) {
    return receiveWithin(_fd, n, timeoutMillis);
  }
  // Hangs up with a reset instead of an orderly close.
  void reset() {
    // SO_LINGER on with a zero timeout makes close discard unsent data and send an RST, so the
    // hub's side sees a reset instead of end of file.
    linger l{1, 0};
    setsockopt(_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(_fd);
    _fd = -1;
  }

 private:
  int _fd = -1;
  bool _connected = false;
};

// A listening Socket on 127.0.0.1 and a port the system chose.
class Listener {
 public:
  // Port 0 asks the kernel for any free port; ok holds only when bind and listen succeeded and a
  // nonzero port was read back, so each test asserts ok before using the socket.
  Listener() {
    socket.init();
    ok = socket.bindAndListen(0, INADDR_LOOPBACK) == 0 && socket.getPort() != 0;
  }
  Socket socket;
  bool ok = false;
};

}  // namespace

// A Socket that was never initialised refuses every operation, returning -1 or 0 rather than
// acting on descriptor -1, and its close paths log the fact instead of failing.
TEST(Socket, FreshSocketHasNothingToUse) {
  TempDir tmp;
  BaseDirScope base(tmp.path());
  {
    Log log("sock");
    Socket s;
    s.setLog(&log);
    EXPECT_EQ(kIoKindSocket, s.getIoKind());
    EXPECT_STREQ("not set", s.getAddress());
    EXPECT_EQ(0, s.getPort());
    EXPECT_EQ(-1, s.getDescriptor());
    EXPECT_FALSE(s.isConnected());
    const uint8_t b = 1;
    EXPECT_EQ(-1, s.write(&b, 1));
    uint8_t buf[4];
    EXPECT_EQ(-1, s.readRaw(buf, 4));
    EXPECT_EQ(0, s.bytesAvailable());
    EXPECT_EQ(-1, s.listen(5));
    s.close();  // not connected: nothing happens, the log stays
    EXPECT_EQ(&log, s.getLog());
    // closeSocket sleeps once for 200000 microseconds, recorded by the fake clock, and unlike
    // close it drops the log pointer.
    FakeClock clock;
    s.closeSocket();
    EXPECT_EQ(std::vector<int64_t>{200000}, clock.sleeps());
    EXPECT_EQ(nullptr, s.getLog());
  }
  // The log text is read only once the Log's scope has ended.
  const std::string text = onlyLogText(tmp);
  EXPECT_NE(std::string::npos, text.find(" Socket not initialized\n"));
  EXPECT_NE(std::string::npos, text.find(" SOCKET ALREADY CLOSED  Uninited\n"));
  Usb usb;  // exists, does nothing
}

// Binding to port 0 on loopback fills in address and port, and a listening socket's name is
// address.port, unlike the client/server form an accepted socket gets.
TEST(Socket, ListensOnAChosenPortAndNamesIt) {
  TempDir tmp;
  BaseDirScope base(tmp.path());
  {
    Log log("sock");
    Socket s;
    s.setLog(&log);
    s.init();
    EXPECT_GE(s.getDescriptor(), 0);
    ASSERT_EQ(0, s.bindAndListen(0, INADDR_LOOPBACK));
    EXPECT_NE(0, s.getPort());
    EXPECT_STREQ("127.0.0.1", s.getAddress());
    EXPECT_EQ("127.0.0.1." + std::to_string(s.getPort()), s.getName());
    EXPECT_EQ(0, s.getLastError());
  }
  const std::string text = onlyLogText(tmp);
  EXPECT_NE(std::string::npos, text.find(" Inited SOCKET _nSocket="));
  EXPECT_NE(std::string::npos, text.find(".00 Listening!\n"));
}

// The second bind targets the port the first Listener holds, so it must fail with EADDRINUSE,
// print its errors to stdout and leave the address unset.
TEST(Socket, BindingAPortInUseFails) {
  Listener first;
  ASSERT_TRUE(first.ok);
  Socket second;
  second.init();
  testing::internal::CaptureStdout();
  const int r = second.bindAndListen(first.socket.getPort(), INADDR_LOOPBACK);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_LT(r, 0);
  EXPECT_EQ(EADDRINUSE, second.getLastError());
  // Each printed line sits in brackets with its newline inside them, so the search includes both.
  EXPECT_NE(std::string::npos, printed.find("[Bind err=" + std::to_string(EADDRINUSE) + "\n]"));
  EXPECT_NE(std::string::npos,
            printed.find("[Cannot Bind to Port " + std::to_string(first.socket.getPort()) +
                         ".  result=" + std::to_string(r) + "\n]"));
  EXPECT_STREQ("not set", second.getAddress());
}

// The accepted Socket reports the peer's address and the peer's ephemeral port, and its name
// carries both the client and the server port.
TEST(Socket, AcceptsALoopbackClientAndCarriesEveryByteValue) {
  Listener listener;
  ASSERT_TRUE(listener.ok);
  Peer peer(listener.socket.getPort());
  ASSERT_TRUE(peer.connected());
  Socket client;
  ASSERT_TRUE(listener.socket.accept(client));
  EXPECT_TRUE(client.isConnected());
  EXPECT_STREQ("127.0.0.1", client.getAddress());
  EXPECT_EQ(peer.localPort(), client.getPort());
  EXPECT_EQ("127.0.0.1 Ports: client=" + std::to_string(peer.localPort()) +
                " server=" + std::to_string(listener.socket.getPort()),
            client.getName());

  // All 256 byte values go each way, so a layer that stopped at NUL or translated CR would fail
  // the compare.
  const std::vector<uint8_t> all = allByteValues();
  ASSERT_TRUE(peer.send(all));
  std::vector<uint8_t> got(256);
  EXPECT_EQ(256, client.readWait(got.data(), 256));
  EXPECT_EQ(all, got);
  EXPECT_EQ(256, client.write(all.data(), 256));
  EXPECT_EQ(all, peer.receive(256));
  const uint8_t none = 0;
  // A zero-length write returns 0, not -1.
  EXPECT_EQ(0, client.write(&none, 0));
}

// Both the dotted address and the host name must resolve, and each outgoing socket is paired with
// a server-side Socket from accept; the payload includes CR and NUL.
TEST(Socket, ConnectsOutToAHost) {
  Listener listener;
  ASSERT_TRUE(listener.ok);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Socket out;
    out.init();
    ASSERT_TRUE(out.connectTo(host, listener.socket.getPort()));
    EXPECT_TRUE(out.isConnected());
    Socket server;
    ASSERT_TRUE(listener.socket.accept(server));
    const uint8_t hello[] = {'h', 'i', 0x0D, 0x00};
    ASSERT_EQ(4, out.write(hello, 4));
    uint8_t got[4] = {};
    EXPECT_EQ(4, server.readWait(got, 4));
    EXPECT_EQ(0, std::memcmp(hello, got, 4));
    EXPECT_EQ(4, server.write(hello, 4));
    EXPECT_EQ(4, out.readWait(got, 4));
  }
}

// Invalid dotted forms and an empty host fail without a descriptor being opened, since none of
// these Sockets was initialised; only the log line for the first host is checked.
TEST(Socket, AHostThatDoesNotResolveLeavesTheSocketAlone) {
  TempDir tmp;
  BaseDirScope base(tmp.path());
  {
    Log log("sock");
    for (const char* host : {"256.1.1.1", "1.2.3", ""}) {
      SCOPED_TRACE(host);
      Socket s;
      s.setLog(&log);
      EXPECT_FALSE(s.connectTo(host, 58772));
      EXPECT_EQ(-1, s.getDescriptor());
      EXPECT_FALSE(s.isConnected());
    }
  }
  EXPECT_NE(std::string::npos, onlyLogText(tmp).find(" SOCKET Unable to determine IP for 256.1.1.1\n"));
}

// The Listener's destruction frees its port, so the connect right after meets nothing listening
// there.
TEST(Socket, ConnectToAClosedPortFails) {
  uint16_t port;
  {
    Listener gone;
    ASSERT_TRUE(gone.ok);
    port = gone.socket.getPort();
  }
  Socket s;
  s.init();
  EXPECT_FALSE(s.connectTo("127.0.0.1", port));
  EXPECT_FALSE(s.isConnected());
}

// A recorder that resets the connection while the hub writes must not take
// the hub down with SIGPIPE: the write ends short and says so.
TEST(Socket, APeerResetDuringWriteEndsTheWriteNotTheProcess) {
  TempDir tmp;
  BaseDirScope base(tmp.path());
  Listener listener;
  ASSERT_TRUE(listener.ok);
  auto peer = std::make_unique<Peer>(listener.socket.getPort());
  ASSERT_TRUE(peer->connected());
  // With SIGPIPE at its default action, a write to a reset connection would kill the process, so
  // the test passes only if Socket's write keeps the signal away; the old handler comes back
  // afterwards.
  const auto previous = std::signal(SIGPIPE, SIG_DFL);  // as a process that forgot to ignore it
  // -2 marks that no short write was seen, and the checks below need 0 or more.
  int shortWrite = -2;
  {
    Log log("sock");
    Socket client;
    ASSERT_TRUE(listener.socket.accept(client));
    client.setLog(&log);
    peer->reset();
    const std::vector<uint8_t> block(64 * 1024, 0x42);
    // The kernel may still take the first blocks before the reset is noticed, so the loop writes
    // 64 KiB blocks, at most 50 of them, and stops at the first one that comes back short.
    for (int i = 0; i < 50; ++i) {
      const int r = client.write(block.data(), static_cast<int>(block.size()));
      if (r < static_cast<int>(block.size())) {
        shortWrite = r;
        break;
      }
    }
  }
  std::signal(SIGPIPE, previous);
  EXPECT_GE(shortWrite, 0);
  EXPECT_LT(shortWrite, 64 * 1024);
  EXPECT_NE(std::string::npos, onlyLogText(tmp).find(" INCOMPLETE SEND. want to send="));
}

// A peer that closes or resets is noticed by the read thread: what it sent
// before is still read, then the transport is disconnected and a blocking
// read fails at once instead of waiting out its passes.
TEST(Socket, APeerThatGoesAwayIsNoticed) {
  // Runs once with an orderly close and once with a reset.
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    Listener listener;
    ASSERT_TRUE(listener.ok);
    auto peer = std::make_unique<Peer>(listener.socket.getPort());
    ASSERT_TRUE(peer->connected());
    // Counted before accept, so the read thread that accept starts is not in the baseline.
    const int threads = threadCountAtRest();
    Socket client;
    ASSERT_TRUE(listener.socket.accept(client));
    if (reset) {
      peer->reset();
    } else {
      ASSERT_TRUE(peer->send({1, 2, 3}));
      // Waits until the read thread holds all three bytes before closing, so the close cannot
      // overtake the data.
      ASSERT_TRUE(waitFor([&] { return client.available() == 3; }));
      peer.reset();  // an orderly close
    }
    if (!reset) {
      uint8_t got[3] = {};
      EXPECT_EQ(3, client.readWait(got, 3));
      EXPECT_EQ(3, got[2]);
    }
    EXPECT_TRUE(waitFor([&] { return !client.isConnected(); }));
    uint8_t more[4];
    // The read thread has ended by itself; only this thread meets the clock.
    ASSERT_EQ(threads, threadCountSettledAt(threads));
    {
      // The fake clock starts at the real now; a readWait on the disconnected socket must return
      // -1 without recording a single sleep.
      FakeClock clock(clockNowMicros());
      EXPECT_EQ(-1, client.readWait(more, 4));
      EXPECT_TRUE(clock.sleeps().empty()) << "the read waited for bytes that cannot come";
    }
    // close still frees the descriptor after the peer has gone.
    client.close();
    EXPECT_EQ(-1, client.getDescriptor());
  }
}

// A peer that stops reading must not hold a write for ever: sends are
// bounded on accepted and on outgoing connections alike.
TEST(Socket, SendsHaveATimeOut) {
  // Reads SO_SNDTIMEO straight from each descriptor, so the accepted and the connected Socket must
  // each set it; any value from 1 to 20 seconds passes.
  Listener listener;
  ASSERT_TRUE(listener.ok);
  Peer peer(listener.socket.getPort());
  ASSERT_TRUE(peer.connected());
  Socket accepted;
  ASSERT_TRUE(listener.socket.accept(accepted));
  Socket outgoing;
  outgoing.init();
  ASSERT_TRUE(outgoing.connectTo("127.0.0.1", listener.socket.getPort()));
  for (Socket* s : {&accepted, &outgoing}) {
    timeval t{};
    socklen_t len = sizeof t;
    ASSERT_EQ(0, getsockopt(s->getDescriptor(), SOL_SOCKET, SO_SNDTIMEO, &t, &len));
    EXPECT_GE(t.tv_sec, 1);
    EXPECT_LE(t.tv_sec, 20);
  }
}

TEST(Socket, ReadRawTakesNoMoreThanAsked) {
  Listener listener;
  ASSERT_TRUE(listener.ok);
  Peer peer(listener.socket.getPort());
  ASSERT_TRUE(peer.connected());
  Socket holder;  // takes the descriptor without a read thread
  holder = ::accept4(listener.socket.getDescriptor(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(holder.getDescriptor(), 0);
  std::vector<uint8_t> sent(20000);
  // The bytes vary from one to the next, so a dropped or repeated byte shifts the pattern and
  // fails the compare.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 13);
  ASSERT_TRUE(peer.send(sent));
  ASSERT_TRUE(waitFor([&] { return holder.bytesAvailable() == 20000; }));
  std::vector<uint8_t> got(20000);
  // With 20000 bytes waiting, the first call asked for 16384 takes exactly 16384, and the second,
  // also asked for 16384, takes only the 3616 left.
  EXPECT_EQ(16384, holder.readRaw(got.data(), 16384));
  EXPECT_EQ(20000 - 16384, holder.bytesAvailable());
  EXPECT_EQ(20000 - 16384, holder.readRaw(got.data() + 16384, 16384));
  EXPECT_EQ(sent, got);
  EXPECT_EQ(0, holder.readRaw(got.data(), 16384));  // nothing waits: 0 at once
}

// close stops and joins the read thread, then closes the descriptor, then
// forgets the log, in that order.
TEST(Socket, CloseJoinsTheReadThreadBeforeTheDescriptorGoes) {
  TempDir tmp;
  BaseDirScope base(tmp.path());
  Listener listener;
  ASSERT_TRUE(listener.ok);
  Peer peer(listener.socket.getPort());
  // Counted before accept, so the one extra thread after it is the read thread.
  const int threads = threadCountAtRest();
  {
    Log log("sock");
    Socket client;
    ASSERT_TRUE(listener.socket.accept(client));
    client.setLog(&log);
    EXPECT_EQ(threads + 1, threadCountSettledAt(threads + 1));
    ASSERT_TRUE(peer.send({1}));
    uint8_t b;
    ASSERT_EQ(1, client.readWait(&b, 1));
    FakeClock clock(clockNowMicros());  // today still, so one log file
    client.close();
    EXPECT_EQ(threads, threadCountSettledAt(threads));
    EXPECT_EQ(-1, client.getDescriptor());
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(nullptr, client.getLog());
    const std::vector<int64_t> sleeps = clock.sleeps();
    // The close's 200000 microsecond pause must be among the recorded sleeps.
    EXPECT_NE(sleeps.end(), std::find(sleeps.begin(), sleeps.end(), 200000));
    client.close();  // again: nothing
  }
  const std::string text = onlyLogText(tmp);
  // Comparing the offsets of these three lines proves the order: the thread ends, then the socket
  // is closed, then the close is reported.
  const std::size_t ended = text.find(" closePthread [static void* Socket::readLoopHelper(void*)]\n");
  const std::size_t closing = text.find(" socket close\n");
  const std::size_t closed = text.find(" Close socket. 127.0.0.1 Ports: client=");
  ASSERT_NE(std::string::npos, ended) << text;
  ASSERT_NE(std::string::npos, closing) << text;
  ASSERT_NE(std::string::npos, closed) << text;
  EXPECT_LT(ended, closing);
  EXPECT_LT(closing, closed);
  EXPECT_EQ(std::vector<uint8_t>{}, peer.receive(1, 500));  // the peer sees the end
}

TEST(Socket, ReconnectCyclesLeakNoThreadsOrDescriptors) {
  FakeClock clock;  // the 200 ms pause of every close costs nothing
  Listener listener;
  ASSERT_TRUE(listener.ok);
  const int threads = threadCountAtRest();
  const int descriptors = openDescriptorCount();
  // The Peer and the client live for one cycle each, so the counts are compared only after all 20
  // cycles, against the baseline.
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    Peer peer(listener.socket.getPort());
    Socket client;
    ASSERT_TRUE(listener.socket.accept(client));
    const uint8_t b = static_cast<uint8_t>(cycle);
    ASSERT_EQ(1, client.write(&b, 1));
    EXPECT_EQ(std::vector<uint8_t>{b}, peer.receive(1));
    if (cycle % 2 == 0) client.close();  // the other half closes by destruction
  }
  EXPECT_EQ(threads, threadCountSettledAt(threads));
  EXPECT_EQ(descriptors, openDescriptorCount());
  {
    Listener another;  // a listening socket is never "connected" but frees its descriptor
    ASSERT_TRUE(another.ok);
  }
  EXPECT_EQ(descriptors, openDescriptorCount());
}

// flush discards the 100 bytes the read thread already holds, and bytes sent afterwards still
// arrive; a first byte of 1 shows none of the 0xEE bytes survived.
TEST(Socket, FlushDropsWhatHasArrived) {
  Listener listener;
  ASSERT_TRUE(listener.ok);
  Peer peer(listener.socket.getPort());
  Socket client;
  ASSERT_TRUE(listener.socket.accept(client));
  ASSERT_TRUE(peer.send(std::vector<uint8_t>(100, 0xEE)));
  ASSERT_TRUE(waitFor([&] { return client.available() == 100; }));
  client.flush();
  EXPECT_EQ(0, client.available());
  ASSERT_TRUE(peer.send({1, 2, 3}));
  uint8_t got[3] = {};
  ASSERT_EQ(3, client.readWait(got, 3));
  EXPECT_EQ(1, got[0]);
}

// Descriptor 0 is a descriptor like any other (start-up keeps 0..2 on
// /dev/null, but nothing may treat 0 as "no socket").
TEST(Socket, DescriptorZeroIsASocketLikeAnyOther) {
  Listener listener;
  ASSERT_TRUE(listener.ok);
  Peer peer(listener.socket.getPort());
  const int accepted = ::accept4(listener.socket.getDescriptor(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const int savedStdin = ::fcntl(0, F_DUPFD_CLOEXEC, 3);  // -1 when the runner gave no stdin
  // dup2 moves the accepted connection onto descriptor 0, and the original number is closed so
  // only 0 refers to it.
  ASSERT_EQ(0, ::dup2(accepted, 0));
  ::close(accepted);
  {
    Socket s;
    // Assigning 0 adopts descriptor 0 as a socket.
    s = 0;
    EXPECT_EQ(0, s.getDescriptor());
    ASSERT_TRUE(peer.send({5, 6, 7}));
    EXPECT_TRUE(waitFor([&] { return s.bytesAvailable() == 3; }));
    uint8_t got[3] = {};
    EXPECT_EQ(3, s.readRaw(got, 3));
    EXPECT_EQ(5, got[0]);
    EXPECT_EQ(2, s.write(got, 2));
    EXPECT_EQ((std::vector<uint8_t>{5, 6}), peer.receive(2));
    FakeClock clock;
    s.closeSocket();
    EXPECT_EQ(-1, s.getDescriptor());
    // F_GETFD on a closed descriptor returns -1, which shows closeSocket closed descriptor 0
    // rather than skipping it.
    EXPECT_EQ(-1, fcntl(0, F_GETFD));  // really closed
  }
  // Restores stdin only when there was one to save.
  if (savedStdin >= 0) {
    EXPECT_EQ(0, ::dup2(savedStdin, 0));
    ::close(savedStdin);
  }
}

// A listener that was never initialised fails accept with EBADF, 9, and logs it, leaving the
// client unconnected.
TEST(Socket, AcceptWithoutADescriptorFails) {
  TempDir tmp;
  BaseDirScope base(tmp.path());
  {
    Log log("sock");
    Socket listener;
    listener.setLog(&log);
    Socket client;
    EXPECT_FALSE(listener.accept(client));
    EXPECT_EQ(EBADF, listener.getLastError());
    EXPECT_FALSE(client.isConnected());
  }
  EXPECT_NE(std::string::npos,
            onlyLogText(tmp).find(" ERROR accept():Bad file descriptor nSocket=-1 errr=9 nRet=-1\n"));
}
