#include "shared/serialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "shared/fixedText.h"
#include "shared/printing.h"
#include "shared/serialBaud.h"

const char comPortTable[kComPorts][kComNameSize] = {
    "\\\\.\\COM1", "\\\\.\\COM2", "\\\\.\\COM3",  "\\\\.\\COM4",  "\\\\.\\COM5",  "\\\\.\\COM6",
    "\\\\.\\COM7", "\\\\.\\COM8", "\\\\.\\COM9", "\\\\.\\COM10", "\\\\.\\COM11", "\\\\.\\COM12",
};

namespace {

constexpr std::size_t kDevicePathSize = 256;
constexpr int kSendWaitMillis = 50;    // how long one send waits for room in the line's buffer

// The open descriptor of each port, -1 when closed. Atomic because the
// start-up probes ports while other ports' threads use theirs.
std::atomic<int> comHandles[kComPorts] = {{-1}, {-1}, {-1}, {-1}, {-1}, {-1},
                                          {-1}, {-1}, {-1}, {-1}, {-1}, {-1}};

constexpr const char* kConsoleListFile = "/sys/class/tty/console/active";
constexpr std::size_t kConsoleListBytes = 512;  // a handful of device names

// Guards consoleListFile: a test's own list, empty for kConsoleListFile.
std::mutex consoleListMutex;
char consoleListFile[kDevicePathSize] = {};

// True when word is one of the blank-separated words of text.
bool hasWord(const char* text, const char* word) {
  const std::size_t n = std::strlen(word);
  for (const char* p = text; *p != '\0';) {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)) != 0) ++p;
    const char* end = p;
    while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end)) == 0) ++end;
    if (static_cast<std::size_t>(end - p) == n && n > 0 && std::strncmp(p, word, n) == 0) return true;
    p = end;
  }
  return false;
}

// The handle of an open port, or -1 for a port outside the table or closed.
int handleOf(int port) {
  if (port < 0 || port >= kComPorts) return -1;
  return comHandles[port].load();
}

// The fixed speed constant of baud; B0 for a rate set through setFreeBaud,
// and ok false for a rate that is not accepted.
speed_t speedOf(int baud, bool* ok) {
  *ok = true;
  switch (baud) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 128000: return B0;
    case 256000: return B0;
    case 500000: return B500000;
    case 1000000: return B1000000;
    default: *ok = false; return B0;
  }
}

// Closes and forgets the port's descriptor; safe on a closed port.
void closeHandle(int port) {
  if (port < 0 || port >= kComPorts) return;
  const int fd = comHandles[port].exchange(-1);
  if (fd >= 0) ::close(fd);
}

int modemBits(int port) {
  const int fd = handleOf(port);
  int bits = 0;
  if (fd < 0 || ioctl(fd, TIOCMGET, &bits) != 0) return 0;
  return bits;
}

int setModemBit(int port, int bit, bool on) {
  const int fd = handleOf(port);
  if (fd < 0) return 0;
  return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0 ? 1 : 0;
}

}  // namespace

bool comDevicePath(int port, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (port < 0 || port >= kComPorts) return false;
  char variable[32];
  formatCut(variable, sizeof variable, "QH_COM%d_DEVICE", port + 1);
  const char* chosen = std::getenv(variable);
  if (chosen != nullptr && chosen[0] != '\0') {
    if (copyCutTo(out, size, chosen)) return true;
    out[0] = '\0';
    return false;  // a cut path would name another device
  }
  return formatCut(out, size, "/dev/ttyS%d", port);
}

int comHandle(int port) {
  return handleOf(port);
}

bool comDeviceNamed(int port) {
  if (port < 0 || port >= kComPorts) return false;
  char variable[32];
  formatCut(variable, sizeof variable, "QH_COM%d_DEVICE", port + 1);
  const char* chosen = std::getenv(variable);
  if (chosen == nullptr || chosen[0] == '\0') return false;
  const char* unused = std::getenv("QH_TEST_UNUSED_SERIAL_DEVICE");
  return unused == nullptr || std::strcmp(unused, chosen) != 0;
}

bool comIsSystemConsole(int port) {
  if (port < 0 || port >= kComPorts) return false;
  char variable[32];
  formatCut(variable, sizeof variable, "QH_COM%d_DEVICE", port + 1);
  const char* chosen = std::getenv(variable);
  if (chosen != nullptr && chosen[0] != '\0') return false;  // named on purpose
  char path[kDevicePathSize];
  {
    std::lock_guard<std::mutex> lock(consoleListMutex);
    copyCut(path, consoleListFile[0] != '\0' ? consoleListFile : kConsoleListFile);
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[kConsoleListBytes];
  const ssize_t n = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  char name[16];
  formatCut(name, sizeof name, "ttyS%d", port);
  return hasWord(text, name);
}

void comSetConsoleListFile(const char* path) {
  std::lock_guard<std::mutex> lock(consoleListMutex);
  copyCut(consoleListFile, path != nullptr ? path : "");
}

namespace {

// Checks baud and mode in the order their messages are given (printed when
// print is set) and gives the control flags and the speed constant (B0 for
// a free rate).
bool parseLine(int baud, const char* mode, bool print, tcflag_t* cflag, speed_t* speed) {
  bool known = false;
  *speed = speedOf(baud, &known);
  if (!known) {
    if (print) printMsg("invalid baudrate\n");
    return false;
  }
  if (mode == nullptr || strnlen(mode, 4) != 3) {
    if (print) printMsg("invalid mode \"%s\"\n", mode == nullptr ? "" : mode);
    return false;
  }
  *cflag = CREAD | CLOCAL;  // no modem control, no flow control
  switch (mode[0]) {
    case '5': *cflag |= CS5; break;
    case '6': *cflag |= CS6; break;
    case '7': *cflag |= CS7; break;
    case '8': *cflag |= CS8; break;
    default:
      if (print) printMsg("invalid number of data-bits '%c'\n", mode[0]);
      return false;
  }
  switch (mode[1]) {
    case 'N': case 'n': break;
    case 'E': case 'e': *cflag |= PARENB; break;
    case 'O': case 'o': *cflag |= PARENB | PARODD; break;
    default:
      if (print) printMsg("invalid parity '%c'\n", mode[1]);
      return false;
  }
  switch (mode[2]) {
    case '1': break;
    case '2': *cflag |= CSTOPB; break;
    default:
      if (print) printMsg("invalid number of stop bits '%c'\n", mode[2]);
      return false;
  }
  return true;
}

}  // namespace

bool comLineSettings(int baud, const char* mode, termios* out) {
  tcflag_t cflag = 0;
  speed_t speed = B0;
  if (out == nullptr || !parseLine(baud, mode, false, &cflag, &speed)) return false;
  // The whole block is built from zero: raw bytes both ways, no echo, no
  // line editing, no translation of CR or NL, reads that never wait.
  *out = termios{};
  // A free rate is set after this block, through setFreeBaud.
  const speed_t fixed = speed == B0 ? B38400 : speed;
  if (cfsetispeed(out, fixed) != 0 || cfsetospeed(out, fixed) != 0) return false;
  out->c_cflag |= cflag;
  out->c_cc[VMIN] = 0;
  out->c_cc[VTIME] = 0;
  return true;
}

int comOpen(int port, int baud, const char* mode) {
  // errno tells the caller why, whichever step failed.
  const auto fail = [port](int error, bool opened) {
    if (opened) closeHandle(port);
    errno = error;
    return 1;
  };
  if (port < 0 || port >= kComPorts) {
    printMsg("illegal comport number\n");
    return fail(EINVAL, false);
  }
  tcflag_t cflag = 0;
  speed_t speed = B0;
  if (!parseLine(baud, mode, true, &cflag, &speed)) return fail(EINVAL, false);

  // An open port belongs to whoever opened it: a second open fails, as the
  // device itself would refuse it, and the first descriptor stays.
  if (handleOf(port) >= 0) return fail(EBUSY, false);
  // The console carries the machine's own messages and logins.
  if (comIsSystemConsole(port)) return fail(EBUSY, false);
  char device[kDevicePathSize];
  if (!comDevicePath(port, device, sizeof device)) return fail(ENAMETOOLONG, false);
  const int fd = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 1;
  int expected = -1;
  if (!comHandles[port].compare_exchange_strong(expected, fd)) {  // opened meanwhile elsewhere
    ::close(fd);
    return fail(EBUSY, false);
  }
  // Not shared: a second opener is refused while we hold the line.
  ioctl(fd, TIOCEXCL);

  termios current{};  // only read to learn that the device is a terminal
  termios tio{};
  if (tcgetattr(fd, &current) != 0 || !comLineSettings(baud, mode, &tio)) {
    const int error = errno != 0 ? errno : EINVAL;
    printMsg("unable to set comport dcb settings\n");
    return fail(error, true);
  }
  errno = 0;
  if (tcsetattr(fd, TCSANOW, &tio) != 0 || (speed == B0 && !setFreeBaud(fd, baud))) {
    const int error = errno != 0 ? errno : EINVAL;
    printMsg("unable to set comport cfg settings\n");
    return fail(error, true);
  }
  // Reads return at once with whatever has arrived.
  termios timeouts{};
  if (tcgetattr(fd, &timeouts) != 0) {
    const int error = errno;
    printMsg("unable to set comport time-out settings\n");
    return fail(error, true);
  }
  timeouts.c_cc[VMIN] = 0;
  timeouts.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &timeouts) != 0) {
    const int error = errno;
    printMsg("unable to set comport time-out settings\n");
    return fail(error, true);
  }
  // Pseudo-terminals have no modem lines and refuse this; that is fine.
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &lines);
  return 0;
}

int comPoll(int port, uint8_t* buf, int size) {
  const int fd = handleOf(port);
  if (fd < 0 || buf == nullptr) return -1;
  if (size <= 0) return 0;
  const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
  if (n >= 0) return static_cast<int>(n);
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
}

int comSendBuf(int port, const uint8_t* buf, int size) {
  const int fd = handleOf(port);
  if (fd < 0 || buf == nullptr) return -1;
  int sent = 0;
  while (sent < size) {
    const ssize_t n = ::write(fd, buf + sent, static_cast<std::size_t>(size - sent));
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return sent > 0 ? sent : -1;
    // The line's buffer is full: wait a little for it to drain, then report
    // what went so far (the caller comes back for the rest).
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kSendWaitMillis) <= 0) break;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
      return sent > 0 ? sent : -1;
    }
  }
  return sent;
}

int comSendByte(int port, uint8_t b) {
  comSendBuf(port, &b, 1);
  return 0;
}

void comPuts(int port, const char* text) {
  if (text == nullptr) return;
  for (const char* p = text; *p != '\0'; ++p) comSendByte(port, static_cast<uint8_t>(*p));
}

void comClose(int port) {
  closeHandle(port);
}

int comBytesWaiting(int port) {
  const int fd = handleOf(port);
  int n = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0) return 0;
  return n;
}

int comFlushRX(int port) {
  const int fd = handleOf(port);
  return (fd >= 0 && tcflush(fd, TCIFLUSH) == 0) ? 1 : 0;
}

int comFlushTX(int port) {
  const int fd = handleOf(port);
  return (fd >= 0 && tcflush(fd, TCOFLUSH) == 0) ? 1 : 0;
}

void comFlushRXTX(int port) {
  comFlushRX(port);
  comFlushTX(port);
}

int comIsDCD(int port) {
  return (modemBits(port) & TIOCM_CAR) != 0 ? 1 : 0;
}

int comIsCTS(int port) {
  return (modemBits(port) & TIOCM_CTS) != 0 ? 1 : 0;
}

int comIsDSR(int port) {
  return (modemBits(port) & TIOCM_DSR) != 0 ? 1 : 0;
}

int comEnableDTR(int port) {
  return setModemBit(port, TIOCM_DTR, true);
}

int comDisableDTR(int port) {
  return setModemBit(port, TIOCM_DTR, false);
}

int comEnableRTS(int port) {
  return setModemBit(port, TIOCM_RTS, true);
}

int comDisableRTS(int port) {
  return setModemBit(port, TIOCM_RTS, false);
}

int comFindPort(const char* name) {
  if (name == nullptr || name[0] == '\0') return -1;
  char wanted[kComNameSize];
  copyCut(wanted, name);
  for (int i = 0; i < kComPorts; ++i) {
    if (std::strcmp(wanted, comPortTable[i]) == 0) return i;
  }
  return -1;
}

const char* comPortName(int i) {
  if (i < 0 || i >= kComPorts) return nullptr;
  return comPortTable[i];
}

bool comProbe(int i) {
  if (handleOf(i) >= 0) return true;  // ours and open: present, and not ours to close
  const bool opened = comOpen(i, 115200, "8N1") == 0;
  if (opened) closeHandle(i);
  return opened;
}

void comProbeAll(bool flags[kComPorts]) {
  for (int i = 0; i < kComPorts; ++i) flags[i] = comProbe(i);
}
