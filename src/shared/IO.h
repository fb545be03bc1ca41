#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "shared/RingBuffer.h"

class Log;

// What kind of transport an IO is: the server threads delete finished
// sockets, and the session treats serial lines apart.
enum IoKind {
  kIoKindBase = 0,
  kIoKindSocket = 1,
  kIoKindSerial = 2,
};

// The byte transport between the hub and one recorder. A read thread of the
// transport's own moves whatever the device has received into the ring; the
// session drains the ring on its own thread (available, readBuf, read,
// flush, and the frame scan working on the ring as its consumer) and writes
// straight to the device.
//
// The read thread is started by connect (or accept) and stopped and joined
// by close, before the device is closed and the Log forgotten, so it never
// outlives the object or its Log. Subclasses must call close (or
// stopReadThread) in their destructor: the thread calls their overrides.
class IO : public RingBuffer<unsigned char> {
 public:
  static constexpr uint32_t kRingCapacity = 16385;    // holds 16384 bytes
  static constexpr int kChunkSize = 16384;            // most bytes moved per pass
  static constexpr std::size_t kNameSize = 80;        // 79 characters
  static constexpr std::size_t kTimestampSize = 26;

  IO();
  virtual ~IO();
  IO(const IO&) = delete;
  IO& operator=(const IO&) = delete;

  virtual void init();
  virtual bool connect();                             // false here
  virtual bool isConnected();                         // false here
  // Stops and joins the read thread and forgets the log.
  virtual void close();
  // Bytes the device took, or -1 when the transport cannot write. Here: a
  // console line, 0.
  virtual int write(const uint8_t* buf, int n);
  virtual const char* getName();
  virtual bool isReady();
  // Borrowed; may be null. Once it returns, the read thread writes no line
  // to the Log it replaced, so that Log may go (a session's Log ends with
  // the session while a serial line's read thread runs on).
  virtual void setLog(Log* log);
  virtual int getLastError();
  // One pass of the read thread: fillRing while connected.
  virtual void poll();
  virtual void flushDevice();                         // discards the device's buffers
  virtual int bytesAvailable() = 0;                   // bytes the device holds now
  // Takes at most n waiting bytes without waiting: the count, 0 when none,
  // negative on a device error.
  virtual int readRaw(uint8_t* buf, int n) = 0;
  // Starts the read thread: 0, or the thread-creation error.
  virtual int startReadThread() = 0;
  // The read thread's loop: poll every 5 ms while connected. Returns 0.
  virtual int readLoop();

  // Consumer side (the session's thread).
  int available();                                    // bytes in the ring
  // Takes min(n, held) bytes out of the ring; n when n is negative.
  int readBuf(uint8_t* buf, int n);
  // Collects up to n bytes in at most `tries` passes (see the .cpp for the
  // waits). The count, 0 for n <= 0, -1 when not connected. A transport
  // that stops being connected during the wait ends it at once: the count
  // so far, or -1 when nothing was taken.
  int read(uint8_t* buf, int n, int tries);
  int readOnce(uint8_t* buf, int n);                  // 1 try
  int readWait(uint8_t* buf, int n);                  // 200 tries, about 2.8 s
  // Empties the ring, then the device.
  void flush();

  // Producer side (the read thread): one transfer from the device into the ring.
  void fillRing();

  // A line on the transport's Log when one is set.
  void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // "%Y%m%d %H:%M:%S.00 " of the current UTC time, kept in the object.
  const char* timestamp();

  // The raw-input dump: every byte any transport receives is appended to
  // "dump/YYYYMMDD_HH.dump" (UTC) under the working folder while it is on.
  static void setDump(bool on);
  static void dump(const uint8_t* buf, int n);

  int getIoKind() const { return _ioKind; }
  Log* getLog() const { return _log.load(); }

 protected:
  // Runs entry(this) on a new joinable thread; 0 or the pthread_create error.
  // At most one read thread at a time: a running one is stopped first.
  int startThread(void* (*entry)(void*));
  // Clears connected and joins the read thread, if one runs. Safe to call
  // again and from several threads; called on the read thread itself it
  // only lets that thread go (it is detached and ends by itself).
  void stopReadThread();
  // The body of every read thread: readLoop, a last-resort catch, then the
  // closing line "closePthread [<helper>]" on the Log.
  static void runReadLoop(IO* io, const char* helperName);

  int _ioKind = kIoKindBase;
  std::atomic<bool> _connected{false};                // the read thread runs while set
  std::atomic<int> _lastError{0};
  char _name[kNameSize] = {};                         // set before the read thread starts
  // Held by Serial around its port calls and by Socket around writes and
  // the closing of its descriptor, so a reused descriptor number is never
  // written to.
  std::mutex _mutex;
  std::atomic<Log*> _log{nullptr};                    // borrowed; the owner outlives the read thread

 private:
  // Held while the read thread writes a line and while the Log is replaced.
  std::mutex _logMutex;
  char _timestamp[kTimestampSize] = {};
  uint8_t _readChunk[kChunkSize] = {};                // read thread only
  // Guards _thread and _threadRunning; held while joining, never by the
  // read thread itself.
  std::mutex _threadMutex;
  pthread_t _thread{};
  bool _threadRunning = false;
};
