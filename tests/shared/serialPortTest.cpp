/*
 * Exercises the Linux serial port layer: a table of twelve Windows-style COM names, per-port
 * device paths that a QH_COMn_DEVICE environment variable can override, comOpen's argument checks
 * and termios settings, and byte traffic in both directions. Tests that need a real line point one
 * port's variable at the slave side of a pseudo-terminal pair, open the port through the normal
 * calls, and read or write the master side. The ComPorts fixture closes every port after each
 * test, so an assertion that stops a test early leaves no port open for the next one.
 */
#include "shared/serialPort.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/serialBaud.h"
#include "support/EnvScope.h"
#include "support/PtyPair.h"
#include "support/ResourceCounts.h"
#include "support/TempDir.h"
#include "support/byteRuns.h"
#include "support/waitFor.h"

namespace {

// Port indexes start at 0, so index 2 is COM3 and follows QH_COM3_DEVICE.
constexpr int kCom3 = 2;

// Polls the port until n bytes came or about two seconds passed.
std::vector<uint8_t> pollPort(int port, std::size_t n) {
  std::vector<uint8_t> got;
  // 400 rounds with a 5 ms sleep after each empty read give the two-second bound; a negative
  // return ends the loop at once and hands back whatever came so far.
  for (int i = 0; i < 400 && got.size() < n; ++i) {
    uint8_t buf[512];
    const int r = comPoll(port, buf, sizeof buf);
    if (r < 0) break;
    if (r == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

bool waitForWaitingBytes(int port, int n) {
  // True once comBytesWaiting reports at least n bytes; false when waitFor gives up first.
  return waitFor([&] { return comBytesWaiting(port) >= n; }, 2);
}

// Makes sure no port is left open by a failed test.
class ComPorts : public testing::Test {
 protected:
  void TearDown() override {
    // Every index is closed whether or not the test opened it; closing a port that is not open has
    // no effect the tests can see.
    for (int i = 0; i < kComPorts; ++i) comClose(i);
  }
};

}  // namespace

TEST(SerialPortTable, NamesAndLookups) {
  // Names carry the Windows device prefix and count from 1: index 4 is COM5, index 11 is COM12; 12
  // and -1 lie outside the table and give null.
  EXPECT_STREQ("\\\\.\\COM1", comPortName(0));
  EXPECT_STREQ("\\\\.\\COM5", comPortName(4));
  EXPECT_STREQ("\\\\.\\COM12", comPortName(11));
  EXPECT_EQ(nullptr, comPortName(12));
  EXPECT_EQ(nullptr, comPortName(-1));
  struct Row {
    const char* name;
    int index;
  };
  // Only the exact prefixed upper-case spelling matches: a bare COM5, lower-case com5, COM13 past
  // the table, an empty name and null all give -1.
  const Row rows[] = {
      {"\\\\.\\COM1", 0}, {"\\\\.\\COM5", 4}, {"\\\\.\\COM12", 11},
      {"COM5", -1},       {"\\\\.\\COM13", -1}, {"", -1},
      {nullptr, -1},      {"\\\\.\\com5", -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name != nullptr ? r.name : "(null)");
    EXPECT_EQ(r.index, comFindPort(r.name));
  }
  // Only the first 39 characters are compared.
  const std::string longName = std::string("\\\\.\\COM1") + std::string(40, 'x');
  // The prefix and COM1 make 8 characters, so the first 39 include 31 x's and match no entry.
  EXPECT_EQ(-1, comFindPort(longName.c_str()));
}

TEST(SerialPortTable, DevicesFollowTheEnvironmentPerPort) {
  char path[256];
  // With no variable set, index n maps to /dev/ttySn.
  ASSERT_TRUE(comDevicePath(0, path, sizeof path));
  EXPECT_STREQ("/dev/ttyS0", path);
  {
    EnvScope com3("QH_COM3_DEVICE", "/dev/ttyUSB7");
    ASSERT_TRUE(comDevicePath(kCom3, path, sizeof path));
    EXPECT_STREQ("/dev/ttyUSB7", path);
    ASSERT_TRUE(comDevicePath(11, path, sizeof path));
    EXPECT_STREQ("/dev/ttyS11", path);  // the other ports keep theirs
  }
  ASSERT_TRUE(comDevicePath(kCom3, path, sizeof path));
  EXPECT_STREQ("/dev/ttyS2", path);
  {
    // An empty value is treated as unset, so the default path comes back.
    EnvScope empty("QH_COM3_DEVICE", "");
    ASSERT_TRUE(comDevicePath(kCom3, path, sizeof path));
    EXPECT_STREQ("/dev/ttyS2", path);
  }
  {
    // A cut path would name some other device.
    EnvScope tooLong("QH_COM3_DEVICE", "/dev/" + std::string(300, 'x'));
    // The path does not fit the 256-byte buffer, so the call fails instead of returning a
    // shortened one.
    EXPECT_FALSE(comDevicePath(kCom3, path, sizeof path));
  }
  // Indexes outside 0..11 give no path at all.
  EXPECT_FALSE(comDevicePath(12, path, sizeof path));
  EXPECT_FALSE(comDevicePath(-1, path, sizeof path));
}

TEST_F(ComPorts, OpenChecksItsArgumentsInOrder) {
  struct Row {
    int port;
    int baud;
    const char* mode;
    const char* message;
  };
  // Checks run port first, then baud, then mode: the third row has a bad baud and mode as well but
  // reports only the port. 14400 is not an accepted rate, a mode must be exactly three characters,
  // data bits must lie in 5..8, parity one of N, E, O in either case, stop bits 1 or 2.
  const Row rows[] = {
      {12, 115200, "8N1", "illegal comport number\n"},
      {-1, 115200, "8N1", "illegal comport number\n"},
      {12, 14400, "9X3", "illegal comport number\n"},
      {0, 14400, "8N1", "invalid baudrate\n"},
      {0, 0, "8N1", "invalid baudrate\n"},
      {0, 115200, "8N", "invalid mode \"8N\"\n"},
      {0, 115200, "8N1 ", "invalid mode \"8N1 \"\n"},
      {0, 115200, "9N1", "invalid number of data-bits '9'\n"},
      {0, 115200, "4N1", "invalid number of data-bits '4'\n"},
      {0, 115200, "8X1", "invalid parity 'X'\n"},
      {0, 115200, "8N3", "invalid number of stop bits '3'\n"},
      {0, 115200, "8n0", "invalid number of stop bits '0'\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.port) + " " + std::to_string(r.baud) + " " + r.mode);
    testing::internal::CaptureStdout();
    // Every refusal returns 1 and prints exactly one line to stdout.
    EXPECT_EQ(1, comOpen(r.port, r.baud, r.mode));
    EXPECT_EQ(r.message, testing::internal::GetCapturedStdout());
  }
}

// A device that cannot serve as the port is refused and leaves no
// descriptor open; a plain file named as the device is not touched.
TEST_F(ComPorts, AMissingDeviceOrNotATerminalIsRefusedAndClosed) {
  struct Row {
    const char* why;
    const char* device;  // in the test folder
    const char* printed;
  };
  const Row rows[] = {
      {"a missing device fails quietly", "no-such-device", ""},
      {"a plain file is not a terminal", "plain-file", "unable to set comport dcb settings\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir tmp;
    tmp.write("plain-file", "x");
    EnvScope com3("QH_COM3_DEVICE", tmp.file(r.device));
    // The plain file does open but fails the terminal settings, so its descriptor must be closed
    // again; the unchanged count proves it was.
    const int descriptors = openDescriptorCount();
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, comOpen(kCom3, 115200, "8N1"));
    EXPECT_EQ(r.printed, testing::internal::GetCapturedStdout());
    EXPECT_EQ(-1, comHandle(kCom3));
    EXPECT_FALSE(comProbe(kCom3));
    EXPECT_EQ(descriptors, openDescriptorCount());
    // Reading back x shows the failed attempt neither truncated nor wrote the file.
    EXPECT_EQ("x", tmp.read("plain-file"));
  }
}

TEST(SerialLineSettings, FollowTheModeAndBaud) {
  struct Row {
    int baud;
    const char* mode;
    tcflag_t size;
    tcflag_t parity;  // PARENB and PARODD bits
    bool twoStops;
    speed_t speed;    // B38400 stands in for a free rate until it is set
  };
  // The parity letter is case-insensitive: E sets PARENB, O sets PARENB and PARODD, N neither.
  // 500000 and 1000000 have their own speed constants, while 128000 and 256000 have none and leave
  // the speed at B38400.
  const Row rows[] = {
      {115200, "8N1", CS8, 0, false, B115200},
      {115200, "8n1", CS8, 0, false, B115200},
      {9600, "7E2", CS7, PARENB, true, B9600},
      {300, "5o1", CS5, PARENB | PARODD, false, B300},
      {110, "6O2", CS6, PARENB | PARODD, true, B110},
      {1000000, "6e2", CS6, PARENB, true, B1000000},
      {500000, "8N1", CS8, 0, false, B500000},
      {128000, "8N1", CS8, 0, false, B38400},
      {256000, "8N1", CS8, 0, false, B38400},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.baud) + " " + r.mode);
    termios tio{};
    // Only the struct is filled in; no device is involved, so this needs no pseudo-terminal.
    ASSERT_TRUE(comLineSettings(r.baud, r.mode, &tio));
    EXPECT_EQ(r.size, tio.c_cflag & CSIZE);
    EXPECT_EQ(r.parity, tio.c_cflag & (PARENB | PARODD));
    EXPECT_EQ(r.twoStops, (tio.c_cflag & CSTOPB) != 0);
    EXPECT_EQ(CREAD | CLOCAL, tio.c_cflag & (CREAD | CLOCAL));
    EXPECT_EQ(0u, tio.c_cflag & CRTSCTS);  // no flow control
    EXPECT_EQ(0u, tio.c_iflag);             // no XON/XOFF, no CR/NL translation
    EXPECT_EQ(0u, tio.c_oflag);
    EXPECT_EQ(0u, tio.c_lflag);             // no echo, no line editing, no signals
    // VMIN and VTIME of 0 let a read return at once with whatever is there, even nothing.
    EXPECT_EQ(0, tio.c_cc[VMIN]);
    EXPECT_EQ(0, tio.c_cc[VTIME]);
    EXPECT_EQ(r.speed, cfgetospeed(&tio));
    EXPECT_EQ(r.speed, cfgetispeed(&tio));
  }
  termios tio{};
  // The refusals match comOpen's checks: an unlisted baud, an unknown parity letter and a null
  // mode.
  EXPECT_FALSE(comLineSettings(14400, "8N1", &tio));
  EXPECT_FALSE(comLineSettings(115200, "8Z1", &tio));
  EXPECT_FALSE(comLineSettings(115200, nullptr, &tio));
}

// A pseudo-terminal keeps the speed, the stop bits and the raw flags (it
// always runs 8 bits without parity, whatever it is told).
TEST_F(ComPorts, OpenAppliesTheSettingsToTheDevice) {
  struct Row {
    int baud;
    const char* mode;
    bool twoStops;
  };
  const Row rows[] = {
      {115200, "8N1", false}, {9600, "7E2", true},    {300, "5o1", false},
      {1000000, "8N2", true}, {128000, "8N1", false}, {256000, "8N1", false},
  };
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  EnvScope com3("QH_COM3_DEVICE", pty.slaveName());
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.baud) + " " + r.mode);
    ASSERT_EQ(0, comOpen(kCom3, r.baud, r.mode));
    const int fd = comHandle(kCom3);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(0, tcgetattr(fd, &tio));
    EXPECT_EQ(r.twoStops, (tio.c_cflag & CSTOPB) != 0);
    EXPECT_EQ(0u, tio.c_cflag & CRTSCTS);
    EXPECT_EQ(0u, tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP));
    EXPECT_EQ(0u, tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_EQ(0u, tio.c_oflag & OPOST);
    EXPECT_EQ(0, tio.c_cc[VMIN]);
    EXPECT_EQ(0, tio.c_cc[VTIME]);
    // The rate is read back from the device, so free rates such as 128000 must come out exactly,
    // not as B38400.
    EXPECT_EQ(r.baud, readFreeBaud(fd));
    // The descriptor is non-blocking, which the later tests rely on when an empty poll or a full
    // line returns 0 at once.
    EXPECT_NE(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
    // Each round closes the port, since comOpen refuses a port that is already open.
    comClose(kCom3);
  }
}

TEST_F(ComPorts, AllByteValuesCrossTheLineBothWays) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  EnvScope com3("QH_COM3_DEVICE", pty.slaveName());
  ASSERT_EQ(0, comOpen(kCom3, 115200, "8N1"));
  const std::vector<uint8_t> all = allByteValues();

  // All 256 values in order, including 0x00, CR and the XON/XOFF bytes, must arrive unchanged,
  // which needs the raw settings checked above.
  EXPECT_EQ(256, comSendBuf(kCom3, all.data(), 256));
  EXPECT_EQ(all, pty.receive(256));

  ASSERT_TRUE(pty.send(all));
  // Waiting first lets comBytesWaiting see the full 256 before anything is read.
  ASSERT_TRUE(waitForWaitingBytes(kCom3, 256));
  EXPECT_EQ(256, comBytesWaiting(kCom3));
  EXPECT_EQ(all, pollPort(kCom3, 256));

  uint8_t none[4];
  EXPECT_EQ(0, comPoll(kCom3, none, sizeof none));  // nothing there: at once, 0
  comPuts(kCom3, "AT\r");
  EXPECT_EQ(0, comSendByte(kCom3, 0x0D));
  // comPuts sends the string without its terminator or any added line end; comSendByte reports 0
  // on success, unlike comSendBuf's byte count.
  EXPECT_EQ((std::vector<uint8_t>{'A', 'T', 0x0D, 0x0D}), pty.receive(4));
}

TEST_F(ComPorts, FlushDiscardsWhatWaits) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  EnvScope com3("QH_COM3_DEVICE", pty.slaveName());
  ASSERT_EQ(0, comOpen(kCom3, 115200, "8N1"));
  ASSERT_TRUE(pty.send(std::vector<uint8_t>(10, 0x55)));
  ASSERT_TRUE(waitForWaitingBytes(kCom3, 10));
  // Both flushes return 1 on an open port, against 0 for an unknown index below.
  EXPECT_EQ(1, comFlushRX(kCom3));
  EXPECT_EQ(0, comBytesWaiting(kCom3));
  EXPECT_EQ(1, comFlushTX(kCom3));
  comFlushRXTX(kCom3);
}

// Linux gives a closed descriptor's number to the next open at once: a
// closed port must never write to, read from or close whatever holds it now.
TEST_F(ComPorts, AClosedPortNeverTouchesAReusedDescriptor) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  EnvScope com3("QH_COM3_DEVICE", pty.slaveName());
  ASSERT_EQ(0, comOpen(kCom3, 115200, "8N1"));
  const int old = comHandle(kCom3);
  comClose(kCom3);
  EXPECT_EQ(-1, comHandle(kCom3));
  TempDir tmp;
  const int reused = ::open(tmp.file("victim").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The check rests on open giving back the lowest free number, which is the one just closed.
  ASSERT_EQ(old, reused);  // the number came back at once
  const uint8_t bytes[] = {1, 2, 3};
  uint8_t buf[8];
  // Each call sees the cleared handle and fails or reports nothing rather than using the number
  // the victim file now holds.
  EXPECT_EQ(-1, comSendBuf(kCom3, bytes, 3));
  EXPECT_EQ(-1, comPoll(kCom3, buf, sizeof buf));
  EXPECT_EQ(0, comBytesWaiting(kCom3));
  EXPECT_EQ(0, comFlushRX(kCom3));
  comClose(kCom3);
  EXPECT_FALSE(comProbe(11));  // /dev/ttyS11 is not here, and nothing of ours is closed
  EXPECT_NE(-1, fcntl(reused, F_GETFD));  // still open
  ::close(reused);
  // An empty victim file shows no send reached it.
  EXPECT_EQ("", tmp.read("victim"));
}

TEST_F(ComPorts, UnknownPortNumbersAreHarmless) {
  uint8_t buf[4] = {};
  // -1 and 12 sit just outside the table, 1000 far outside; sends and polls report -1, counts,
  // flushes and line queries 0, and close and puts must simply return.
  for (int port : {-1, 12, 1000}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(-1, comPoll(port, buf, 4));
    EXPECT_EQ(-1, comSendBuf(port, buf, 4));
    EXPECT_EQ(0, comSendByte(port, 1));
    EXPECT_EQ(0, comBytesWaiting(port));
    EXPECT_EQ(0, comFlushRX(port));
    EXPECT_EQ(0, comFlushTX(port));
    EXPECT_EQ(0, comIsDCD(port));
    EXPECT_EQ(0, comIsCTS(port));
    EXPECT_EQ(0, comIsDSR(port));
    EXPECT_EQ(0, comEnableDTR(port));
    EXPECT_EQ(0, comDisableRTS(port));
    EXPECT_EQ(-1, comHandle(port));
    comClose(port);
    comPuts(port, "x");
  }
}

TEST_F(ComPorts, ProbeOpensOnlyWhatItCanAndClosesOnlyWhatItOpened) {
  TempDir tmp;
  PtyPair free;
  PtyPair held;
  ASSERT_TRUE(free.ok() && held.ok());
  std::vector<std::unique_ptr<EnvScope>> env;
  // Index 0 gets a free pseudo-terminal, index 4 one opened below, and every other index a file
  // that does not exist in the temp folder, so no real device on the machine is probed.
  for (int i = 0; i < kComPorts; ++i) {
    const std::string name = "QH_COM" + std::to_string(i + 1) + "_DEVICE";
    std::string device = tmp.file("missing" + std::to_string(i));
    if (i == 0) device = free.slaveName();
    if (i == 4) device = held.slaveName();
    env.push_back(std::make_unique<EnvScope>(name.c_str(), device));
  }
  ASSERT_EQ(0, comOpen(4, 115200, "8N1"));
  const int heldFd = comHandle(4);
  const int descriptors = openDescriptorCount();
  bool flags[kComPorts];
  // One flag per port: true where the device could be opened or is already open.
  comProbeAll(flags);
  for (int i = 0; i < kComPorts; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i == 0 || i == 4, flags[i]);
  }
  // The probe opened index 0 itself, so it closed it again.
  EXPECT_EQ(-1, comHandle(0));       // probed and closed again
  EXPECT_EQ(heldFd, comHandle(4));   // in use: left as it was
  // The unchanged count shows no descriptor leaked from the probes.
  EXPECT_EQ(descriptors, openDescriptorCount());
  const uint8_t b = 7;
  // The held port still works after the probe.
  EXPECT_EQ(1, comSendBuf(4, &b, 1));
  EXPECT_EQ(std::vector<uint8_t>{7}, held.receive(1));
}

TEST_F(ComPorts, ModemLinesOnATerminalWithoutThem) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  EnvScope com3("QH_COM3_DEVICE", pty.slaveName());
  // A pseudo-terminal refuses DTR and RTS; the open still succeeds.
  ASSERT_EQ(0, comOpen(kCom3, 115200, "8N1"));
  // Without modem lines only a result of 0 or 1 is required, not a particular value.
  for (int v : {comIsDCD(kCom3), comIsCTS(kCom3), comIsDSR(kCom3), comEnableDTR(kCom3),
                comDisableDTR(kCom3), comEnableRTS(kCom3), comDisableRTS(kCom3)}) {
    EXPECT_TRUE(v == 0 || v == 1);
  }
}

TEST_F(ComPorts, AnOpenPortIsNotOpenedTwice) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  EnvScope com3("QH_COM3_DEVICE", pty.slaveName());
  ASSERT_EQ(0, comOpen(kCom3, 115200, "8N1"));
  const int first = comHandle(kCom3);
  const int descriptors = openDescriptorCount();
  testing::internal::CaptureStdout();
  // A second open on an open port is refused silently and keeps the first descriptor and its
  // settings, so the byte below still arrives.
  EXPECT_EQ(1, comOpen(kCom3, 9600, "7E1"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ(first, comHandle(kCom3));
  EXPECT_EQ(descriptors, openDescriptorCount());
  const uint8_t b = 0x42;
  EXPECT_EQ(1, comSendBuf(kCom3, &b, 1));
  EXPECT_EQ(std::vector<uint8_t>{0x42}, pty.receive(1));
  comClose(kCom3);
  // After close the same port opens with 0 again.
  EXPECT_EQ(0, comOpen(kCom3, 115200, "8N1"));  // closed, it opens again
}

TEST_F(ComPorts, SendToAHungUpLineFails) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  EnvScope com3("QH_COM3_DEVICE", pty.slaveName());
  ASSERT_EQ(0, comOpen(kCom3, 115200, "8N1"));
  // With the master closed the slave is hung up, so the send fails with -1 instead of reporting 0
  // bytes taken.
  pty.closeMaster();
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(-1, comSendBuf(kCom3, bytes, 3));
}

// A line whose far end does not read fills up: the send takes what fits,
// and then reports 0 bytes taken (not a failure), so the caller can retry.
TEST_F(ComPorts, AFullLineTakesNothingWithoutFailing) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  EnvScope com3("QH_COM3_DEVICE", pty.slaveName());
  ASSERT_EQ(0, comOpen(kCom3, 115200, "8N1"));
  // A megabyte is more than the pseudo-terminal buffers, so the first send can only be partial.
  const std::vector<uint8_t> big(1 << 20, 0x33);
  const int first = comSendBuf(kCom3, big.data(), static_cast<int>(big.size()));
  EXPECT_GT(first, 0);
  EXPECT_LT(first, static_cast<int>(big.size()));
  EXPECT_EQ(0, comSendBuf(kCom3, big.data(), 100));
  // Once the far end reads, the line takes bytes again.
  EXPECT_EQ(static_cast<std::size_t>(first), pty.receive(static_cast<std::size_t>(first)).size());
  // The read drained the line, so all 100 bytes now fit.
  EXPECT_EQ(100, comSendBuf(kCom3, big.data(), 100));
}
