#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <ctime>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

class PropertyFile;
struct FtpJob;

constexpr uint16_t kFtpControlPort = 21;
constexpr std::size_t kFtpBufferSize = 512;    // one command, then the reply read over it
constexpr std::size_t kFtpStateSize = 256;     // the state text keeps at most 254 characters
constexpr std::size_t kFtpLocalDirSize = 128;  // local folder, at most 127 characters
constexpr std::size_t kFtpNameSize = 64;       // uploaded file names, at most 63 characters
constexpr std::size_t kFtpPathSize = 299;      // local file paths, at most 298 characters

// A small passive-mode FTP client: one control connection at a time, a fresh
// data connection per transfer, always in binary mode. Every operation
// reports failure by returning false and leaves its reason in state(); no
// operation logs or prints a user's password. Replies are read whole, line
// by line, multi-line replies included, so the control connection stays in
// step; when it cannot be kept in step it is closed.
//
// The same object can upload a local folder tree periodically on a thread of
// its own (start/stop). One object is used by one thread at a time: while
// the upload thread runs, the owner only calls start, stop, isRunning and
// isThreadActive; state() may be read again once isThreadActive() is false.
// The destructor stops and joins the thread.
class FtpClient {
 public:
  // controlPort is the server's control port; tests point it elsewhere.
  explicit FtpClient(uint16_t controlPort = kFtpControlPort);
  virtual ~FtpClient();
  FtpClient(const FtpClient&) = delete;
  FtpClient& operator=(const FtpClient&) = delete;

  const char* state() const { return _state; }
  int replyCode() const { return _replyCode; }  // code of the last whole reply, -1 when none
  bool isConnected() const { return _connected != 0; }
  bool isRunning() const { return _running.load(); }
  bool isThreadActive() const { return _threadActive.load(); }
  const char* localDir() const { return _localDir; }

  void setState(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // New IPv4 TCP socket (close-on-exec) with receive and send time-outs of
  // the given seconds; -1 when none could be made.
  int makeSocket(int seconds);
  // Writes the command in buffer, then reads the whole reply into buffer
  // (cut to size - 1). A reply that does not come within the receive
  // time-out is waited for once more after a 1 s pause. False when the
  // command could not be written or no well-formed reply came; the state is
  // then the reply text as received (never used as a format).
  bool sendCommand(int socket, char* buffer, int size);
  // The data port of a "227 ... (h1,h2,h3,h4,p1,p2)" reply; -1 when the
  // reply does not hold six numbers of 0..255 in parentheses.
  static int parsePasv(const char* reply);

  bool cmd_open(const char* host);
  bool open(const char* host);
  // USER, then PASS when asked (331); a 230 to USER needs no password.
  // Switches to binary transfers (TYPE I) once logged in.
  bool login(const char* user, const char* password);
  bool cwd(const char* dir);
  bool pwd();
  bool pasv();
  bool mkd(const char* dir);
  bool mkdirs(const char* path);  // MKD of every prefix; replies not looked at
  bool dele(const char* name);    // true on 250
  bool quit();                    // leaves state() as it was
  // Stores localDir/name as name. True only when every byte went out and the
  // server's final reply is 226 or 250; pasv() must have come just before.
  bool put_data(const char* name);
  bool putFile(const char* name);
  // Retrieves name into localDir/name (name in the working folder when
  // localDir is empty) through "<name>.part", renamed only on success.
  bool get_data(const char* name);
  bool getFile(const char* name);
  bool cmd_dir(const char* path);  // LIST, the listing discarded
  bool download(const char* host, const char* user, const char* password, const char* localDir,
                const char* remoteDir, const char* name);

  // Folder upload. Texts that do not fit their fields (host, user and
  // password 63 characters, folders 127, keyword 31) are refused, not cut.

  // Starts the periodic upload thread unless one is active; period is
  // clamped to 1..2147 s. False when nothing was started.
  bool start(const char* host, const char* user, const char* password, const char* localDir,
             const char* remoteDir, int period, int minAge, int maxFiles, const char* keyword);
  // Ends the loop: a pause ends at once, a pass before its next file.
  void stop();
  // Runs passes on the calling thread until stop(): pause period seconds,
  // then uploadFolder with deleteAfter. Returns the last pass's result.
  bool periodicUpload(const char* host, const char* user, const char* password,
                      const char* localDir, const char* remoteDir, int period, int minAge,
                      int maxFiles, const char* keyword);
  // Sends the files of localDir older than minAge seconds (at most maxFiles,
  // names holding keyword when it is not empty) to remoteDir, subfolders
  // first, each folder over its own connection. Symbolic links are skipped.
  // With deleteAfter a confirmed file is deleted only when its size and
  // modification time are still those read as its upload began; one that
  // changed meanwhile stays for the next pass (printed).
  // True when every file went and every subfolder did too.
  bool uploadFolder(const char* host, const char* user, const char* password,
                    const char* localDir, const char* remoteDir, int minAge, int maxFiles,
                    bool deleteAfter, const char* keyword);
  bool uploadFiles(const char* host, const char* user, const char* password, const char* localDir,
                   const char* remoteDir, const char names[][kFtpNameSize], int count,
                   bool deleteAfter);
  // "ftp://user:password@host/path": uploadFolder with minAge 2, no keyword.
  bool uploadUrl(const char* url, const char* localDir, int maxFiles, bool deleteAfter);
  bool uploadUrlChecked(const char* url, const char* localDir, int maxFiles, bool deleteAfter);

 private:
  friend void ftpUploadThread(FtpJob* job);

  // Reads one whole reply from the control connection into _buffer and
  // returns its code; -1 when none came (time-outs, closed, malformed).
  int readReply();
  // One line (terminator kept, cut to size - 1) from the control
  // connection; its full length, or -1. *waits counts the time-outs met.
  int readControlLine(char* line, std::size_t size, int* waits);
  // Formats verb + arg + "\r\n" into _buffer; refuses an argument holding
  // CR or LF and a command that does not fit.
  bool formatCommand(const char* verb, const char* arg);
  int command(const char* verb, const char* arg);    // sendCommand; the reply code or -1
  bool writeCommand(const char* verb, const char* arg);  // written only, no reply read
  bool sendAll(int socket, const char* data, std::size_t size);
  // Makes and connects _dataSocket to _dataAddress: one of the three below.
  static constexpr int kDataConnected = 0;
  static constexpr int kNoSocket = 1;
  static constexpr int kNoConnection = 2;  // errno tells why
  int connectData(int seconds);
  void closeData(bool abort = false);      // abort resets the connection
  void closeControl();
  // Reads the final reply of a transfer; a lost reply closes the connection.
  int readFinalReply();
  // After a start reply that is not 125 or 150: drops the data connection
  // and keeps the control connection in step (closed when no reply came,
  // the final reply read after another 1xx).
  void abandonTransfer(int start);
  // True while connected; otherwise the state becomes whenNot.
  bool requireConnection(const char* whenNot);
  bool enterPassive();                     // pasv(), else the state "Can't set PASV"
  // Takes localDir whole as the local folder; refused (false) when it would
  // be cut.
  bool useLocalDir(const char* localDir);
  bool localPath(char* out, std::size_t size, const char* name) const;
  // True when path still has the size and modification time the last
  // put_data found as it began: a file that grew meanwhile is not deleted.
  bool unchangedSinceSent(const char* path) const;
  // "dir/name" ("dirname" when dir ends with '/', name alone when dir is
  // empty); false when it does not fit.
  static bool joinFolder(char* out, std::size_t size, const char* dir, const char* name);
  static bool hasLineBreak(const char* text);
  bool switchToBinary();
  void finishSession();                    // quit and close, state kept
  bool cancelled() const { return _looping.load() && !_running.load(); }
  bool runPasses(const char* host, const char* user, const char* password, const char* localDir,
                 const char* remoteDir, int period, int minAge, int maxFiles,
                 const char* keyword);

  const uint16_t _controlPort;
  sockaddr_in _controlAddress{};
  sockaddr_in _dataAddress{};              // control server's address, port of the last 227
  char _buffer[kFtpBufferSize] = {};
  char _state[kFtpStateSize] = {};
  int _controlSocket = -1;
  int _dataSocket = -1;
  int _connected = 0;                      // 1 while the control connection is open and greeted
  int _replyCode = -1;
  char _pending[kFtpBufferSize] = {};      // control bytes read beyond the current line
  std::size_t _pendingLength = 0;
  std::atomic<bool> _running{false};       // loop switch; cleared by stop() from any thread
  std::atomic<bool> _looping{false};       // true while periodicUpload runs its passes
  std::mutex _startMutex;                  // serialises start, stop and the destructor
  std::thread _thread;                     // the upload thread; joined, never detached
  bool _sentKnown = false;                 // the last put_data read its file's status
  off_t _sentSize = 0;                     // that file's size then
  timespec _sentMtime{};                   // and its modification time
  std::atomic<bool> _threadActive{false};  // from a successful start until the thread ends
  char _localDir[kFtpLocalDirSize] = {};
};

// The job of one upload thread, owned by that thread.
struct FtpJob {
  char host[64];
  char user[64];
  char password[64];
  char localDir[kFtpLocalDirSize];
  char remoteDir[128];
  int period;    // seconds, 1..2147
  int minAge;    // seconds
  int maxFiles;
  char keyword[32];
  FtpClient* owner;
};

// Runs the upload loop of job->owner, then clears its threadActive.
void ftpUploadThread(FtpJob* job);

// True when text starts with "ftp://" and holds an '@'.
bool isFtpUrl(const char* text);

// The parts of "ftp://user:password@host[/path]". remoteDir loses one
// trailing '/'. False (nothing usable) when there is no '@', no ':' before
// it, no host, or a part does not fit.
struct FtpUrl {
  char host[64];
  char user[32];
  char password[32];
  char remoteDir[156];
};
bool parseFtpUrl(const char* url, FtpUrl* out);

// Starts client's upload from the "ftp..." keys of props when "ftpenabled"
// is not 0: the folder "<baseDir>ftp", at most 100 files per folder and pass.
// True when the thread was started.
bool startFtpFromProps(FtpClient& client, PropertyFile& props);
