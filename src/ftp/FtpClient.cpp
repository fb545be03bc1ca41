/*
 * A blocking FTP client over IPv4 that keeps one control connection, plus one data connection per
 * transfer made to the address the last PASV reply set. Commands are formatted into _buffer and
 * sent. readReply then joins the reply's lines back into _buffer and keeps its code in _replyCode,
 * and each step reports through _state. A transfer runs in this order: connect data, send the
 * command, read the 1xx reply, move data, close data, read the final reply. A reply that never
 * arrives closes the control connection, because later replies could no longer be matched to their
 * commands. download runs one whole session, from connecting to quitting.
 */
#include "ftp/FtpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/milliseconds.h"
#include "shared/printing.h"

namespace {

// Send and receive time-outs, in seconds, for the control socket, a listing and a file transfer.
// makeSocket sets them, so a silent peer ends a blocking call with EAGAIN after that long.
constexpr int kControlSeconds = 5;
constexpr int kListSeconds = 15;
constexpr int kTransferSeconds = 30;
// Slept once per reply, not per line: with the 5 s control time-out, a reply may take about 5 + 1
// + 5 = 11 seconds before it counts as lost.
constexpr int kReplyRetryMicros = 1000000;  // pause before the one repeated reply read
constexpr int kMaxReplyLines = 1000;        // a reply longer than this is not a reply
constexpr int kMaxLineLength = 65536;       // nor is a line longer than this
constexpr std::size_t kBlockSize = 512;

// Three digits, then a blank, a '-' (more lines follow) or the line end.
int replyCodeOf(const char* line, bool* more) {
  // "226 Transfer complete" gives 226 with more false, "230-Welcome" gives 230 with more true, and
  // "2x6" gives -1. A shorter line stops at its terminating zero, which is no digit, so no byte
  // past the end is read.
  if (!std::isdigit(static_cast<unsigned char>(line[0])) ||
      !std::isdigit(static_cast<unsigned char>(line[1])) ||
      !std::isdigit(static_cast<unsigned char>(line[2]))) {
    return -1;
  }
  const char next = line[3];
  if (next != ' ' && next != '-' && next != '\r' && next != '\n' && next != '\0') return -1;
  *more = next == '-';
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// 226 and 250 are the final replies that mean the transfer succeeded.
bool isTransferDone(int code) {
  return code == 226 || code == 250;
}

// 125 and 150 are the preliminary replies that mean the server opened the transfer.
bool isTransferStart(int code) {
  return code == 125 || code == 150;
}

}  // namespace

FtpClient::FtpClient(uint16_t controlPort) : _controlPort(controlPort) {}

FtpClient::~FtpClient() {
  {
    // _running is cleared and the thread joined before the sockets are closed, so no socket is
    // closed while the thread still runs.
    std::lock_guard<std::mutex> lock(_startMutex);
    _running = false;
    if (_thread.joinable()) _thread.join();
  }
  closeData();
  closeControl();
}

void FtpClient::setState(const char* format, ...) {
  va_list args;
  va_start(args, format);
  formatCutV(_state, kFtpStateSize - 1, format, args);
  va_end(args);
}

// A failed setsockopt is only noted in _state; the socket is still returned, then without that
// time-out.
int FtpClient::makeSocket(int seconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  tv.tv_sec = seconds;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    setState("socket setsockopt RCV failed\n");
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    setState("socket setsockopt SND failed\n");
  }
  return fd;
}

bool FtpClient::sendAll(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL: a peer that closed early is an error here, not a signal
    // that ends the process.
    const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Received bytes are kept in _pending across calls, and what follows a newline stays there for the
// next line. The line is cut to size - 1 bytes, but length counts every byte up to and including
// the '\n', and passing kMaxLineLength fails.
int FtpClient::readControlLine(char* line, std::size_t size, int* waits) {
  std::size_t kept = 0;
  int length = 0;
  for (;;) {
    for (std::size_t i = 0; i < _pendingLength; ++i) {
      const char c = _pending[i];
      if (kept + 1 < size) line[kept++] = c;
      if (++length > kMaxLineLength) {
        line[kept] = '\0';
        return -1;
      }
      if (c == '\n') {
        std::memmove(_pending, _pending + i + 1, _pendingLength - i - 1);
        _pendingLength -= i + 1;
        line[kept] = '\0';
        return length;
      }
    }
    // Every pending byte was taken without a newline, so the buffer is refilled from the socket.
    _pendingLength = 0;
    const ssize_t n = ::recv(_controlSocket, _pending, sizeof _pending, 0);
    if (n > 0) {
      _pendingLength = static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && *waits == 0) {
      // The receive time-out passed once: allow the server one more.
      ++*waits;
      sleepMicros(kReplyRetryMicros);
      continue;
    }
    // A closed connection (recv of 0), a second time-out or any other error ends the line with -1.
    line[kept] = '\0';
    return -1;
  }
}

// Each line is appended to _buffer, cut at its size. The first line must carry a code; a
// multi-line reply ends at a line with the same code and no '-'. For example, "220-Hello", "text",
// "220 Ready" gives 220 after three lines, and 1000 lines without that end fail.
int FtpClient::readReply() {
  _replyCode = -1;
  _buffer[0] = '\0';
  if (_controlSocket < 0) return -1;
  char line[kFtpBufferSize];
  int waits = 0;
  std::size_t used = 0;
  int code = -1;
  bool complete = false;
  for (int lines = 0; lines < kMaxReplyLines; ++lines) {
    if (readControlLine(line, sizeof line, &waits) < 0) {
      if (used > 0) printMsg("FTP reply cut short: %s\n", _buffer);
      return -1;
    }
    copyCutTo(_buffer + used, sizeof _buffer - used, line);
    // used is measured again because copyCutTo may have cut the line short.
    used = strnlen(_buffer, sizeof _buffer - 1);
    bool more = false;
    const int lineCode = replyCodeOf(line, &more);
    if (lines == 0) {
      if (lineCode < 0) {
        printMsg("FTP malformed reply: %s\n", _buffer);
        return -1;
      }
      code = lineCode;
      complete = !more;
    } else {
      // The last line of a multi-line reply repeats the code with a blank.
      complete = lineCode == code && !more;
    }
    if (complete) break;
  }
  if (!complete) return -1;
  _replyCode = code;
  return code;
}

bool FtpClient::sendCommand(int socket, char* buffer, int size) {
  // The reply is read after the command is wiped. When buffer is _buffer the reply already sits
  // there; otherwise it is copied back to the caller. In both cases it goes into _state.
  const std::size_t length = strnlen(buffer, static_cast<std::size_t>(size));
  const bool written = sendAll(socket, buffer, length);
  // The command may hold a password: it never outlives its write.
  std::memset(buffer, 0, static_cast<std::size_t>(size));
  if (!written) {
    printMsg("FTP command write failed: %s\n", std::strerror(errno));
    return false;
  }
  if (readReply() < 0) return false;
  if (buffer != _buffer) copyCutTo(buffer, static_cast<std::size_t>(size), _buffer);
  copyCutTo(_state, kFtpStateSize - 1, _buffer);
  return true;
}

// Refusing CR or LF in the argument keeps it from carrying a second command. A command that does
// not fit is wiped rather than sent cut short.
bool FtpClient::formatCommand(const char* verb, const char* arg) {
  if (arg == nullptr) arg = "";
  if (hasLineBreak(arg)) {
    setState("FTP refused a name holding a line break.");
    return false;
  }
  if (!formatCut(_buffer, sizeof _buffer, "%s%s\r\n", verb, arg)) {
    std::memset(_buffer, 0, sizeof _buffer);
    setState("FTP command too long: %.40s", verb);
    return false;
  }
  return true;
}

// Returns the reply code, or -1 after closing the control connection.
int FtpClient::command(const char* verb, const char* arg) {
  if (!formatCommand(verb, arg)) return -1;
  if (!sendCommand(_controlSocket, _buffer, static_cast<int>(sizeof _buffer))) {
    // Without a reply the connection is out of step: it cannot be used on.
    closeControl();
    setState("FTP no reply to %s", verb);
    return -1;
  }
  return _replyCode;
}

// Sends without reading a reply: transfer callers read the preliminary reply themselves once the
// data connection is open.
bool FtpClient::writeCommand(const char* verb, const char* arg) {
  if (!formatCommand(verb, arg)) return false;
  const bool written = sendAll(_controlSocket, _buffer, std::strlen(_buffer));
  if (!written) {
    setState("FTP command write failed: %s", std::strerror(errno));
    closeControl();
  }
  return written;
}

// "227 Entering Passive Mode (10,0,0,5,19,137)" gives 19 * 256 + 137 = 5001. Each of the six
// numbers must be 0 to 255, separated by commas and closed by ')'.
int FtpClient::parsePasv(const char* reply) {
  if (reply == nullptr || std::strlen(reply) < 7) return -1;
  const char* open = std::strchr(reply, '(');
  if (open == nullptr) return -1;
  const char* close = std::strchr(open, ')');
  if (close == nullptr) return -1;
  long numbers[6];
  const char* p = open + 1;
  for (int i = 0; i < 6; ++i) {
    while (*p == ' ') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return -1;
    char* end = nullptr;
    numbers[i] = std::strtol(p, &end, 10);
    if (numbers[i] < 0 || numbers[i] > 255) return -1;
    p = end;
    while (*p == ' ') ++p;
    if (*p != (i < 5 ? ',' : ')')) return -1;
    ++p;
  }
  // The host numbers are not used: data goes to the server we are talking to.
  return static_cast<int>(numbers[4] * 256 + numbers[5]);
}

bool FtpClient::cmd_open(const char* host) {
  in_addr address{};
  // A dotted address is used as it stands. Any other name is resolved for IPv4, and its first
  // result is taken.
  if (host == nullptr || inet_pton(AF_INET, host, &address) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host == nullptr || *host == '\0' || getaddrinfo(host, nullptr, &hints, &found) != 0 ||
        found == nullptr) {
      setState("FTP Cannot find IP address of host %s", host == nullptr ? "" : host);
      _connected = 0;
      return false;
    }
    address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
  }
  // Any earlier control connection is closed before the new socket replaces it.
  closeControl();
  _controlAddress = sockaddr_in{};
  _controlAddress.sin_family = AF_INET;
  _controlAddress.sin_port = htons(_controlPort);
  _controlAddress.sin_addr = address;
  _controlSocket = makeSocket(kControlSeconds);
  if (_controlSocket < 0) {
    setState("Connection %s:%d failed: %s\n", host, _controlPort, std::strerror(errno));
    return false;
  }
  if (::connect(_controlSocket, reinterpret_cast<const sockaddr*>(&_controlAddress),
                sizeof _controlAddress) != 0) {
    setState("Connection %s:%d failed: %s\n", host, _controlPort, std::strerror(errno));
    closeControl();
    return false;
  }
  const int code = readReply();
  printMsg("%s\n", _buffer);
  // Only the 220 greeting counts as connected; any other reply closes the socket.
  if (code == 220) {
    setState("Connected. %s:%d is open: %s\n", host, _controlPort, _buffer);
    _connected = 1;
    return true;
  }
  setState("Connection %s:%d failed: %s\n", host, _controlPort, _buffer);
  closeControl();
  return false;
}

bool FtpClient::open(const char* host) {
  // An open session must be ended before another is opened; the current one is left as it is.
  if (_connected) {
    setState("Already connected.");
    return false;
  }
  return cmd_open(host);
}

bool FtpClient::switchToBinary() {
  // Without TYPE I a server may rewrite line ends in the data it stores.
  const int code = command("TYPE ", "I");
  // Any 2xx reply is accepted.
  if (code / 100 == 2) return true;
  if (code >= 0) setState("Binary mode refused: %s", _buffer);
  return false;
}

bool FtpClient::login(const char* user, const char* password) {
  if (!requireConnection("Not connected.")) return false;
  if (hasLineBreak(user) || hasLineBreak(password)) {
    setState("FTP refused a name holding a line break.");
    return false;
  }
  // A 230 reply to USER means no password is needed, and 331 asks for PASS. Only 230 after PASS
  // logs in, and both paths end by switching to binary mode.
  const int code = command("USER ", user);
  if (code == 230) return switchToBinary();  // the server asks no password of this user
  if (code != 331) {
    if (code >= 0) setState("%s not found!", user == nullptr ? "" : user);
    return false;
  }
  const int passCode = command("PASS ", password);
  if (passCode != 230) {
    if (passCode >= 0) setState("Login Failed: %s", _buffer);
    return false;
  }
  return switchToBinary();
}

bool FtpClient::cwd(const char* dir) {
  if (!requireConnection("Not connected.\n")) return false;
  return command("CWD ", dir) == 250;
}

bool FtpClient::pwd() {
  if (!requireConnection("Not connected.")) return false;
  return command("PWD ", "") == 257;
}

bool FtpClient::pasv() {
  if (!requireConnection("Not connected.")) return false;
  if (command("PASV", "") != 227) return false;
  const int port = parsePasv(_buffer);
  // Port 0 is refused. The data address copies the control address, and only the port changes.
  if (port < 1) return false;
  _dataAddress = _controlAddress;
  _dataAddress.sin_port = htons(static_cast<uint16_t>(port));
  return true;
}

// The reply code is not checked: true whenever some reply came.
bool FtpClient::mkd(const char* dir) {
  if (!requireConnection("Not connected.")) return false;
  if (!formatCommand("MKD ", dir)) return false;
  printMsg("%s", _buffer);
  // An existing folder answers with an error; that does no harm here.
  if (!sendCommand(_controlSocket, _buffer, static_cast<int>(sizeof _buffer))) {
    closeControl();
    return false;
  }
  printMsg("%s\n", _buffer);
  return true;
}

// "a/b/c" sends MKD a, MKD a/b, then MKD a/b/c, while "a/b/" stops after MKD a/b. Starting at
// index 1 keeps a leading '/' from sending an empty name. Every path through here returns true.
bool FtpClient::mkdirs(const char* path) {
  if (path == nullptr) return true;
  const std::size_t length = std::strlen(path);
  if (length < 2) return true;
  char prefix[kFtpBufferSize];
  if (length >= sizeof prefix) {
    setState("FTP folder name too long.");
    return true;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (path[i] == '/') {
      std::memcpy(prefix, path, i);
      prefix[i] = '\0';
      mkd(prefix);
    }
  }
  if (path[length - 1] != '/') mkd(path);
  return true;
}

bool FtpClient::dele(const char* name) {
  if (!requireConnection("Not connected.")) return false;
  // No blank before the line end: servers take it for part of the name.
  return command("DELE ", name) == 250;
}

bool FtpClient::quit() {
  if (!requireConnection("not connected.")) return false;
  char kept[kFtpStateSize];
  // _state is saved and restored so the outcome of the last operation survives QUIT's reply.
  copyCut(kept, _state);
  if (formatCommand("QUIT ", "")) sendCommand(_controlSocket, _buffer, static_cast<int>(sizeof _buffer));
  closeControl();
  copyCut(_state, kept);
  return true;
}

void FtpClient::closeControl() {
  if (_controlSocket >= 0) ::close(_controlSocket);
  _controlSocket = -1;
  _connected = 0;
  // Bytes left from the old connection are dropped so a new one never reads them as its reply.
  _pendingLength = 0;
}

// With abort set, SO_LINGER {1, 0} makes close send a reset instead of an orderly end.
void FtpClient::closeData(bool abort) {
  if (_dataSocket < 0) return;
  if (abort) {
    // A reset tells the server the file is incomplete, not merely ended.
    linger hard{1, 0};
    setsockopt(_dataSocket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  ::close(_dataSocket);
  _dataSocket = -1;
}

void FtpClient::finishSession() {
  if (_connected) quit();
  closeControl();
}

// errno is kept across closeData so a caller can still report why the connect failed.
int FtpClient::connectData(int seconds) {
  closeData();
  _dataSocket = makeSocket(seconds);
  if (_dataSocket < 0) return kNoSocket;
  if (::connect(_dataSocket, reinterpret_cast<const sockaddr*>(&_dataAddress),
                sizeof _dataAddress) != 0) {
    const int error = errno;
    closeData();
    errno = error;
    return kNoConnection;
  }
  return kDataConnected;
}

int FtpClient::readFinalReply() {
  const int code = readReply();
  if (code < 0) {
    // The server's answer is lost: later replies could not be matched.
    closeControl();
  }
  return code;
}

// Called only when start is no transfer start. With no reply at all, the control connection is
// closed. A 1xx reply other than 125 or 150 still owes a final reply, which is read to stay in
// step. A 4xx or 5xx reply was already final.
void FtpClient::abandonTransfer(int start) {
  closeData();
  if (start < 0) {
    closeControl();
  } else if (start / 100 == 1) {
    readFinalReply();  // an odd preliminary reply: its final one follows
  }
}

bool FtpClient::requireConnection(const char* whenNot) {
  if (_connected) return true;
  setState("%s", whenNot);
  return false;
}

bool FtpClient::enterPassive() {
  if (pasv()) return true;
  setState("Can't set PASV");
  return false;
}

// Null counts as no line break.
bool FtpClient::hasLineBreak(const char* text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

// "/data" or "/data/" with "x.ms" gives "/data/x.ms", and an empty folder gives "x.ms".
bool FtpClient::joinFolder(char* out, std::size_t size, const char* dir, const char* name) {
  const std::size_t length = std::strlen(dir);
  if (length == 0) return copyCutTo(out, size, name);
  return formatCut(out, size, dir[length - 1] == '/' ? "%s%s" : "%s/%s", dir, name);
}

bool FtpClient::useLocalDir(const char* localDir) {
  if (!copyCut(_localDir, localDir)) {
    _localDir[0] = '\0';
    setState("FTP local folder too long: %s", localDir);
    return false;
  }
  setState("Changed local directory to %s", _localDir);
  return true;
}

bool FtpClient::localPath(char* out, std::size_t size, const char* name) const {
  return joinFolder(out, size, _localDir, name);
}

// The data address comes from an earlier pasv, since this method sends no PASV itself.
bool FtpClient::put_data(const char* name) {
  char path[kFtpPathSize];
  if (name == nullptr || hasLineBreak(name)) {
    setState("FTP refused a name holding a line break.");
    return false;
  }
  if (!localPath(path, sizeof path, name)) {
    setState("FTP path too long: %s", name);
    return false;
  }
  FILE* file = fopenForRead(path);  // a FIFO in the tree would hold the upload for ever
  if (file == nullptr) {
    setState("cannot read file.\n");
    return false;
  }
  // What the file was when its upload began: only that may be deleted after.
  struct stat st;
  // Size and modification time are kept for unchangedSinceSent; if fstat fails, that check later
  // fails too.
  _sentKnown = fstat(fileno(file), &st) == 0;
  if (_sentKnown) {
    _sentSize = st.st_size;
    _sentMtime = st.st_mtim;
  }
  // The data connection comes first, so a failure leaves no STOR pending.
  const int data = connectData(kTransferSeconds);
  if (data != kDataConnected) {
    if (data == kNoConnection) {
      std::fprintf(stderr, "Connect: %s\n", std::strerror(errno));
      setState("Cannot connect to server.");
    } else {
      setState("fail to initiate socket.");
    }
    std::fclose(file);
    return false;
  }
  if (!writeCommand("STOR ", name)) {
    std::fclose(file);
    closeData();
    return false;
  }
  // The server's preliminary reply to STOR; anything but 125 or 150 abandons the upload.
  const int start = readReply();
  if (!isTransferStart(start)) {
    std::fclose(file);
    abandonTransfer(start);
    if (start < 0) {
      setState("FTP no reply to STOR %s", name);
    } else {
      copyCutTo(_state, kFtpStateSize - 1, _buffer);
    }
    return false;
  }
  char block[kBlockSize];
  bool writeFailed = false;
  for (;;) {
    const std::size_t n = std::fread(block, 1, sizeof block, file);
    if (n == 0) break;
    if (!sendAll(_dataSocket, block, n)) {
      writeFailed = true;
      break;
    }
  }
  const bool readFailed = std::ferror(file) != 0;
  std::fclose(file);
  if (readFailed) printMsg("FTP put_data() read err.  BUFSIZ=%d rdlen=$%d\n", static_cast<int>(kBlockSize), -1);
  // A read failure resets the data connection so the server sees the file as incomplete. The final
  // reply is still read, so the control connection stays in step.
  closeData(readFailed);
  const int final = readFinalReply();
  if (writeFailed) {
    setState("Failed to write data socket: %s", name);
    return false;
  }
  if (readFailed) {
    setState("cannot read file: %s", name);
    return false;
  }
  if (final < 0) {
    setState("FTP no final reply for %s", name);
    return false;
  }
  copyCutTo(_state, kFtpStateSize - 1, _buffer);
  return isTransferDone(final);
}

// True only when both size and modification time, to the nanosecond, still match what they were
// when the upload began.
bool FtpClient::unchangedSinceSent(const char* path) const {
  struct stat st;
  return _sentKnown && stat(path, &st) == 0 && st.st_size == _sentSize &&
         st.st_mtim.tv_sec == _sentMtime.tv_sec && st.st_mtim.tv_nsec == _sentMtime.tv_nsec;
}

bool FtpClient::putFile(const char* name) {
  if (!requireConnection("Not connected.")) return false;
  return put_data(name);
}

// Data goes to "<name>.part", which is renamed to the real name only after a 226 or 250 reply. A
// broken download never leaves a partial file under the real name, and O_TRUNC discards any
// earlier ".part".
bool FtpClient::get_data(const char* name) {
  printMsg("filename : %s\n", name == nullptr ? "" : name);
  char path[kFtpPathSize];
  char partPath[kFtpPathSize];
  if (name == nullptr || hasLineBreak(name)) {
    setState("FTP refused a name holding a line break.");
    return false;
  }
  if (!localPath(path, sizeof path, name) || !formatCut(partPath, sizeof partPath, "%s.part", path)) {
    setState("FTP path too long: %s", name);
    return false;
  }
  const int data = connectData(kTransferSeconds);
  if (data != kDataConnected) {
    if (data == kNoConnection) {
      setState("Data socket connect: %s", std::strerror(errno));
    } else {
      setState("file to initial socket.");
    }
    return false;
  }
  if (!writeCommand("RETR ", name)) {
    closeData();
    return false;
  }
  setState("RETR %s\r\n", name);
  const int start = readReply();
  printMsg("%s\n", _buffer);
  if (!isTransferStart(start)) {
    abandonTransfer(start);
    setState("file is not available.");
    return false;
  }
  const int fd = ::open(partPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    closeData(true);
    readFinalReply();  // the transfer was started: its final reply is due
    setState("cannot create file.");
    return false;
  }
  char block[kBlockSize];
  bool readFailed = false;
  bool writeFailed = false;
  for (;;) {
    const ssize_t n = ::recv(_dataSocket, block, sizeof block, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      printMsg("FTP get_data() 3 err.  gets=%d writelen=$%d\n", static_cast<int>(kBlockSize), -1);
      readFailed = true;
      break;
    }
    const char* p = block;
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      const ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        printMsg("FTP get_data() 4 err.  BUFSIZ=%d writelen=$%d\n", static_cast<int>(left), static_cast<int>(w));
        writeFailed = true;
        break;
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    if (writeFailed) break;
  }
  // A failing close counts as a failed write, since a delayed write error can surface only there.
  if (::close(fd) != 0) writeFailed = true;
  closeData(readFailed || writeFailed);
  const int final = readFinalReply();
  if (final >= 0) copyCutTo(_state, kFtpStateSize - 1, _buffer);
  if (readFailed || writeFailed || !isTransferDone(final)) {
    ::unlink(partPath);
    if (final < 0 || readFailed || writeFailed) {
      setState(writeFailed ? "cannot write file: %s" : "Transfer of %s broke off.", name);
    }
    return false;
  }
  if (std::rename(partPath, path) != 0) {
    ::unlink(partPath);
    setState("cannot create file.");
    return false;
  }
  return true;
}

bool FtpClient::getFile(const char* name) {
  if (!requireConnection("Not connected.")) return false;
  if (!enterPassive()) return false;
  return get_data(name);
}

// The listing is read to its end and not kept; only whether the transfer completed is returned.
bool FtpClient::cmd_dir(const char* path) {
  if (!requireConnection("Not connect.")) return false;
  if (!enterPassive()) return false;
  const int data = connectData(kListSeconds);
  if (data != kDataConnected) {
    setState(data == kNoConnection ? "Can\xE2\x80\x99t connect server." : "Failed to initiate data socket.");
    return false;
  }
  const bool written = path == nullptr || *path == '\0' ? writeCommand("LIST", "")
                                                        : writeCommand("LIST ", path);
  if (!written) {
    closeData();
    return false;
  }
  const int start = readReply();
  if (!isTransferStart(start)) {
    abandonTransfer(start);
    if (start >= 0) copyCutTo(_state, kFtpStateSize - 1, _buffer);
    return false;
  }
  char block[kBlockSize];
  bool readFailed = false;
  for (;;) {
    const ssize_t n = ::recv(_dataSocket, block, sizeof block, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      printMsg("FTP cmd_dir() 3 err.  BUFSIZ=%d writelen=$%d\n", static_cast<int>(kBlockSize), -1);
      readFailed = true;
      break;
    }
  }
  closeData(readFailed);
  const int final = readFinalReply();
  if (final >= 0) copyCutTo(_state, kFtpStateSize - 1, _buffer);
  return !readFailed && isTransferDone(final);
}

bool FtpClient::download(const char* host, const char* user, const char* password,
                         const char* localDir, const char* remoteDir, const char* name) {
  if (_connected) {
    setState("Already connected.");
    return false;
  }
  // The chain stops at its first failure, and finishSession then always closes the session,
  // sending QUIT if still connected.
  const bool ok = cmd_open(host) && login(user, password) && useLocalDir(localDir) &&
                  cwd(remoteDir) && enterPassive() && get_data(name);
  if (ok) setState("FTP Success. %s %s/%s to %s", host, remoteDir, name, localDir);
  finishSession();
  return ok;
}
