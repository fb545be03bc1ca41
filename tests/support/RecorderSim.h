#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/linkFrame.h"
#include "shared/miniseed.h"
#include "support/linkFrames.h"
#include "support/recordHeader.h"
#include "support/utcTm.h"

// A field recorder as the hub meets it on a link, over the project's frame
// layout: it answers IDENTIF and LINK_IN, acknowledges whatever the hub
// sends it, streams MINSEED frames, and keeps every frame the hub writes.
// File requests are refused unless the recorder is given files to serve;
// settings questions go unanswered unless it is given settings. Used by the
// whole-process tests and the load generator. The descriptor is a connected
// socket or a pseudo-terminal's master side; the recorder owns it.

namespace recorderSim {

constexpr uint8_t kTypeTrigger = 0x81;
constexpr uint8_t kTypeFilPart = 0x87;
constexpr uint8_t kTypeMinSeed = 0x88;
constexpr uint8_t kTypeCommand = 0x8A;
constexpr uint8_t kTypeReqFile = 0x86;
constexpr uint8_t kTypeIdentif = 0xFB;
constexpr uint8_t kTypeLinkIn = 0xFD;
constexpr uint8_t kTypeNack = 0xFE;
constexpr uint8_t kTypeAck = 0xFF;

struct Frame {
  uint8_t type = 0;
  uint32_t from = 0;
  uint32_t to = 0;
  uint8_t seq = 0;
  std::vector<uint8_t> payload;
};

inline std::vector<uint8_t> encodeFrame(uint8_t type, uint32_t from, uint32_t to, uint8_t seq,
                                        const std::vector<uint8_t>& payload) {
  return makeFrame(type, from, seq, payload, to, static_cast<uint32_t>(time(nullptr) - kEpoch2000));
}

// Takes whole good frames off the front of a byte stream; bytes before a
// header byte and frames with a wrong check are skipped.
inline bool takeFrame(std::vector<uint8_t>& stream, Frame& out) {
  for (;;) {
    std::size_t start = 0;
    while (start < stream.size() && stream[start] != kFrameHeaderByte) ++start;
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(start));
    if (stream.size() < static_cast<std::size_t>(kFrameHeaderSize)) return false;
    const std::size_t n = getLe16(&stream[kFrameLengthOffset]);
    if (n > static_cast<std::size_t>(kMaxPayload)) {
      stream.erase(stream.begin());
      continue;
    }
    const std::size_t total = kFrameHeaderSize + n + kFrameCheckSize;
    if (stream.size() < total) return false;
    const std::size_t body = kFrameHeaderSize + n;
    if (linkCheck(stream.data(), body) != getLe32(&stream[body])) {
      stream.erase(stream.begin());
      continue;
    }
    out.type = stream[kFrameTypeOffset];
    out.from = getLe32(&stream[kFrameFromOffset]);
    out.to = getLe32(&stream[kFrameToOffset]);
    out.seq = stream[kFrameSeqOffset];
    out.payload.assign(stream.begin() + kFrameHeaderSize, stream.begin() + static_cast<std::ptrdiff_t>(body));
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(total));
    return true;
  }
}

// The 12-byte TRIGGER payload: seconds since 2000 and microseconds of the
// event, the channel mask, two spare bytes and the trigger type.
inline std::vector<uint8_t> triggerPayload(uint32_t seconds2000, uint32_t micros, uint8_t type,
                                           uint8_t channels = 0x07) {
  std::vector<uint8_t> p(12, 0);
  putLe32(&p[0], seconds2000);
  putLe32(&p[4], micros);
  p[8] = channels;
  p[11] = type;
  return p;
}

// Endless contiguous records for a few channels of one station, made from
// the 512-byte records of a recording: each channel takes the file's records
// in turn, re-coded and re-timed at `rate` samples per second from a start
// time on, one record after the other without a gap.
class RecordFeed {
 public:
  RecordFeed(const std::string& file, int rate, int64_t startMicros, std::vector<std::string> channels,
             std::string network, std::string station, std::string location = "")
      : _rate(rate), _channels(std::move(channels)), _network(std::move(network)),
        _station(std::move(station)), _location(std::move(location)) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at + 512 <= all.size(); at += 512) {
      _records.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                            all.begin() + static_cast<std::ptrdiff_t>(at + 512));
    }
    _next.assign(_channels.size(), startMicros);
    _used.assign(_channels.size(), 0);
  }
  bool ok() const { return !_records.empty(); }
  std::size_t channelCount() const { return _channels.size(); }
  // Where the next record of channel c starts, µs.
  int64_t nextStart(std::size_t c) const { return _next[c]; }
  // When the next record of channel c ends (a recorder sends it then).
  int64_t nextEnd(std::size_t c) const {
    std::vector<uint8_t> probe = _records[(_used[c] + c) % _records.size()];
    return restampRecord(probe, _next[c], _rate, _network.c_str(), _station.c_str(), _location.c_str(),
                         _channels[c].c_str());
  }
  // The next record of channel c.
  std::vector<uint8_t> take(std::size_t c) {
    std::vector<uint8_t> rec = _records[(_used[c] + c) % _records.size()];
    ++_used[c];
    _next[c] = restampRecord(rec, _next[c], _rate, _network.c_str(), _station.c_str(), _location.c_str(),
                             _channels[c].c_str());
    return rec;
  }

 private:
  int _rate;
  std::vector<std::string> _channels;
  std::string _network;
  std::string _station;
  std::string _location;
  std::vector<std::vector<uint8_t>> _records;
  std::vector<int64_t> _next;     // start of each channel's next record, µs
  std::vector<std::size_t> _used; // records each channel took
};

// A recorder's memory card: every MINSEED record the recorder sent is kept,
// and a request for a minute file ("/data/%Y/%m/%d/%H/%Y-%m-%d %H%M 00
// <station>.ms") is answered with the records that start in that minute, in
// the order they were sent. The answers to a minute can be made broken, one
// per request in the order given: random bytes of the same length, or the
// first part cut to 100 data bytes (the rest as it would have come). A card outlives the
// recorder's links: a recorder that reconnects serves the same card.
class RecorderCard {
 public:
  // kDamagedFirstRecord: the header of the first record is noise;
  // kJunkAhead: kJunkBytes of noise come before the records.
  enum class Answer { kWhole, kRandom, kCutFirstPart, kDamagedFirstRecord, kJunkAhead };
  static constexpr std::size_t kCutPartBytes = 100;
  static constexpr std::size_t kJunkBytes = 300;

  explicit RecorderCard(std::string station) : _station(std::move(station)) {}

  void keep(const std::vector<uint8_t>& record) {
    std::lock_guard<std::mutex> lock(_mutex);
    _records.push_back(record);
  }
  // The next answers for the minute starting at m, in order; whole ones
  // after them.
  void breakAnswers(time_t m, std::vector<Answer> answers) {
    std::lock_guard<std::mutex> lock(_mutex);
    _answers[m].assign(answers.begin(), answers.end());
  }
  std::vector<std::vector<uint8_t>> records() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _records;
  }
  // The minute a file name stands for; 0 when it names none of this card.
  time_t minuteOf(const std::string& name) const {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    char station[8] = {};
    if (std::sscanf(name.c_str(), "/data/%*d/%*d/%*d/%*d/%d-%d-%d %2d%2d 00 %7[^.].ms", &year, &month, &day,
                    &hour, &minute, station) != 6 ||
        _station != station) {
      return 0;
    }
    return utcSeconds(year, month, day, hour, minute, 0);
  }
  // The answer to name: false when it names no minute of this card.
  // cutFirstPart: the first part carries only kCutPartBytes data bytes.
  bool answer(const std::string& name, std::vector<uint8_t>& bytes, bool& cutFirstPart) {
    const time_t m = minuteOf(name);
    if (m == 0) return false;
    std::lock_guard<std::mutex> lock(_mutex);
    bytes.clear();
    const int64_t from = static_cast<int64_t>(m) * 1000000;
    for (const std::vector<uint8_t>& r : _records) {
      const int64_t start = recordStartTime(r.data(), r.size());
      if (start >= from && start < from + 60000000) bytes.insert(bytes.end(), r.begin(), r.end());
    }
    std::deque<Answer>& queued = _answers[m];
    const Answer how = queued.empty() ? Answer::kWhole : queued.front();
    if (!queued.empty()) queued.pop_front();
    cutFirstPart = how == Answer::kCutFirstPart;
    if (how == Answer::kRandom) {
      for (uint8_t& b : bytes) b = noise();
    }
    if (how == Answer::kDamagedFirstRecord) {
      for (std::size_t i = 0; i < 48 && i < bytes.size(); ++i) bytes[i] = noise();
    }
    if (how == Answer::kJunkAhead) {
      std::vector<uint8_t> junk(kJunkBytes);
      for (uint8_t& b : junk) b = noise();
      bytes.insert(bytes.begin(), junk.begin(), junk.end());
    }
    return true;
  }

 private:
  const std::string _station;
  std::mutex _mutex;  // guards everything below
  std::vector<std::vector<uint8_t>> _records;
  std::map<time_t, std::deque<Answer>> _answers;  // by minute
  uint32_t _noise = 2463534242u;
  uint8_t noise() { return static_cast<uint8_t>((_noise = _noise * 1103515245u + 12345u) >> 24); }
};

// How a recorder answers one file request, for a card whose answers are
// scripted request by request: the file served, served late, never
// answered, served without its end marker, "no such file", a failure
// report (a part 0 carrying a longer reason), or served and then sent once
// more a while later (a recorder that repeats itself; the copy is the
// caller's to send).
struct ScriptedAnswer {
  enum class Kind { kServed, kNever, kNoEnd, kNoFile, kFailure, kTwice };
  Kind kind = Kind::kServed;
  int64_t lateMicros = 0;  // the answer waits this long once asked
};

// One FILPART of an answer: its index and data.
using AnswerPart = std::pair<int, std::vector<uint8_t>>;

// The parts of an answer as the script has it: file (null when the card has
// no such file) in parts of partBytes data bytes from index 1, then the
// empty end part; "no such file" as part 0 "nofil".
inline std::vector<AnswerPart> scriptedParts(const std::vector<uint8_t>* file, const ScriptedAnswer& how,
                                             std::size_t partBytes) {
  using Kind = ScriptedAnswer::Kind;
  std::vector<AnswerPart> parts;
  if (how.kind == Kind::kNever) return parts;
  if (how.kind == Kind::kFailure) {
    const std::string why = "card read error";
    parts.push_back({0, std::vector<uint8_t>(why.begin(), why.end())});
    return parts;
  }
  if (file == nullptr || how.kind == Kind::kNoFile) {
    parts.push_back({0, {'n', 'o', 'f', 'i', 'l'}});
    return parts;
  }
  int index = 1;
  for (std::size_t at = 0; at < file->size(); at += partBytes, ++index) {
    const std::size_t n = std::min(partBytes, file->size() - at);
    parts.push_back({index, std::vector<uint8_t>(file->begin() + static_cast<std::ptrdiff_t>(at),
                                                 file->begin() + static_cast<std::ptrdiff_t>(at + n))});
  }
  if (how.kind != Kind::kNoEnd) parts.push_back({index, {}});
  return parts;
}

class Recorder {
 public:
  // fd: a connected socket or a terminal; serial: the recorder's id.
  Recorder(int fd, uint32_t serial) : _fd(fd), _serial(serial) {
    _reader = std::thread([this] { readLoop(); });
  }
  ~Recorder() { hangUp(); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  static int connectTcp(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

  // The reader stops and the line closes: the hub sees the recorder go.
  void hangUp() {
    _stop.store(true);
    if (_reader.joinable()) _reader.join();
    std::lock_guard<std::mutex> lock(_writeMutex);
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }

  // True once the hub has identified the recorder and opened the link.
  bool waitLinked(double seconds) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return _linked; });
  }

  // The recorder's files: given a name the hub asks for, the bytes of that
  // file, or false when there is none. They go out in FILPART parts of at
  // most partBytes data bytes (1 to 1024, what a hub keeps of one part)
  // from index 1, then the empty end part.
  using FileServer = std::function<bool(const std::string& name, std::vector<uint8_t>& bytes)>;
  void serveFiles(FileServer server, std::size_t partBytes = 1024) {
    std::lock_guard<std::mutex> lock(_mutex);
    _fileServer = std::move(server);
    _partBytes = partBytes < 1 ? 1 : partBytes > 1024 ? 1024 : partBytes;
  }
  // Serves the card's minutes (other names go to the file server) and keeps
  // every MINSEED record sent from now on on it.
  void serveCard(std::shared_ptr<RecorderCard> card) {
    std::lock_guard<std::mutex> lock(_mutex);
    _card = std::move(card);
  }
  // The recorder's settings: each question ? "key" is acknowledged and
  // answered at once with the COMMAND "key=value" ("key=0" for a key not
  // given). Bare commands are acknowledged only.
  void answerSettings(std::map<std::string, std::string> values) {
    std::lock_guard<std::mutex> lock(_mutex);
    _settings = std::move(values);
    _answerSettings = true;
  }

  // Sends a frame from the recorder with the next sequence number (or the
  // number given); returns that number. Numbers reach the line in the order
  // they are taken, whichever thread sends.
  uint8_t send(uint8_t type, const std::vector<uint8_t>& payload, int seq = -1) {
    uint8_t s = 0;
    std::shared_ptr<RecorderCard> card;
    if (type == kTypeMinSeed) {
      std::lock_guard<std::mutex> lock(_mutex);
      card = _card;
    }
    {
      std::lock_guard<std::mutex> line(_writeMutex);
      // On the card before it is on the line, so an answer never misses it.
      if (card) card->keep(payload);
      s = seq < 0 ? _nextSeq++ : static_cast<uint8_t>(seq);
      writeLocked(encodeFrame(type, _serial, _hubId.load(), s, payload));
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _sentAt[s] = std::chrono::steady_clock::now();
    return s;
  }
  // The same frame with its check broken.
  void sendBroken(uint8_t type, const std::vector<uint8_t>& payload, uint8_t seq) {
    std::vector<uint8_t> f = encodeFrame(type, _serial, _hubId.load(), seq, payload);
    f.back() ^= 0x5A;
    writeAll(f);
  }
  void sendCommand(const std::string& text) {
    send(kTypeCommand, std::vector<uint8_t>(text.begin(), text.end()));
  }
  void writeRaw(const std::vector<uint8_t>& bytes) { writeAll(bytes); }

  struct Ack {
    uint8_t seq;
    double roundTripMs;  // since that number was last sent; -1 for a repeated ACK
  };
  std::vector<Ack> acks() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _acks;
  }
  std::vector<Frame> received() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _frames;
  }
  // Waits until an ACK with seq came, at most seconds.
  bool waitAck(uint8_t seq, double seconds) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
      for (const Ack& a : _acks) {
        if (a.seq == seq) return true;
      }
      return false;
    });
  }
  uint8_t nextSeq() const { return _nextSeq; }

 private:
  void writeAll(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(_writeMutex);
    writeLocked(bytes);
  }
  void writeLocked(const std::vector<uint8_t>& bytes) {
    std::size_t sent = 0;
    while (_fd >= 0 && sent < bytes.size()) {
      const ssize_t n = ::write(_fd, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) {
          pollfd p{_fd, POLLOUT, 0};
          ::poll(&p, 1, 100);
          continue;
        }
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  void readLoop() {
    std::vector<uint8_t> stream;
    uint8_t buf[4096];
    while (!_stop.load()) {
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(_fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        break;
      }
      stream.insert(stream.end(), buf, buf + n);
      Frame f;
      while (takeFrame(stream, f)) answer(f);
    }
  }

  void answer(const Frame& f) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _frames.push_back(f);
      if (f.type == kTypeAck) {
        // Only the first ACK of a send has a round trip; a keep-alive
        // acknowledging the same number again has none.
        const auto it = _sentAt.find(f.seq);
        double rt = -1;
        if (it != _sentAt.end()) {
          rt = std::chrono::duration<double, std::milli>(now - it->second).count();
          _sentAt.erase(it);
        }
        _acks.push_back({f.seq, rt});
      }
      _changed.notify_all();
    }
    _hubId.store(f.from);
    switch (f.type) {
      case kTypeIdentif:
        writeAll(encodeFrame(kTypeIdentif, _serial, f.from, 0, {}));
        break;
      case kTypeLinkIn: {
        writeAll(encodeFrame(kTypeAck, _serial, f.from, 0, {}));
        std::lock_guard<std::mutex> lock(_mutex);
        _linked = true;
        _changed.notify_all();
        break;
      }
      case kTypeAck:
      case kTypeNack:
        break;
      case kTypeReqFile:
        writeAll(encodeFrame(kTypeAck, _serial, f.from, f.seq, {}));
        serveFile(std::string(f.payload.begin(), f.payload.end()));
        break;
      case kTypeCommand:
        writeAll(encodeFrame(kTypeAck, _serial, f.from, f.seq, {}));
        answerQuestion(std::string(f.payload.begin(), f.payload.end()));
        break;
      default:
        writeAll(encodeFrame(kTypeAck, _serial, f.from, f.seq, {}));
        break;
    }
  }

  // A file asked for, in parts, or "no such file" (a part with index 0).
  void serveFile(const std::string& name) {
    FileServer server;
    std::size_t partBytes = 0;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      server = _fileServer;
      partBytes = _partBytes;
    }
    std::shared_ptr<RecorderCard> card;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      card = _card;
    }
    std::vector<uint8_t> bytes;
    bool cutFirstPart = false;
    const bool found = (card && card->answer(name, bytes, cutFirstPart)) || (server && server(name, bytes));
    std::vector<AnswerPart> parts = scriptedParts(found ? &bytes : nullptr, ScriptedAnswer(), partBytes);
    if (cutFirstPart && parts.front().first == 1 && parts.front().second.size() > RecorderCard::kCutPartBytes) {
      parts.front().second.resize(RecorderCard::kCutPartBytes);
    }
    for (const AnswerPart& p : parts) {
      std::vector<uint8_t> payload(2);
      putLe16(payload.data(), static_cast<uint16_t>(p.first));
      payload.insert(payload.end(), p.second.begin(), p.second.end());
      send(kTypeFilPart, payload);
    }
  }

  void answerQuestion(const std::string& text) {
    static const std::string kAsk = "? \"";
    if (text.size() <= kAsk.size() + 1 || text.compare(0, kAsk.size(), kAsk) != 0 || text.back() != '"') return;
    const std::string key = text.substr(kAsk.size(), text.size() - kAsk.size() - 1);
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (!_answerSettings) return;
      const auto it = _settings.find(key);
      reply = key + "=" + (it != _settings.end() ? it->second : "0");
    }
    sendCommand(reply);
  }

  int _fd;
  const uint32_t _serial;
  std::atomic<uint32_t> _hubId{0};
  std::atomic<uint8_t> _nextSeq{1};
  std::atomic<bool> _stop{false};
  std::mutex _writeMutex;        // one frame at a time on the line
  std::mutex _mutex;             // guards everything below
  std::condition_variable _changed;
  bool _linked = false;
  std::vector<Frame> _frames;    // every good frame from the hub
  std::vector<Ack> _acks;
  std::map<uint8_t, std::chrono::steady_clock::time_point> _sentAt;
  FileServer _fileServer;
  std::size_t _partBytes = 1024;
  std::shared_ptr<RecorderCard> _card;  // null: no card
  bool _answerSettings = false;
  std::map<std::string, std::string> _settings;
  std::thread _reader;
};

}  // namespace recorderSim
