#include "shared/miniseed.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/printing.h"
#include "shared/textHelpers.h"
#include "shared/zipFiles.h"

namespace {

namespace off = recordOffset;

constexpr hptime_t kMicrosPerSecond = 1000000;
constexpr std::size_t kTimeDumpBytes = 32;
constexpr int kChannelsInZipRecords = 10;
// What channelsInZip reads of the member: ten records of the longest length
// record intake takes, and the look-ahead ms_detect needs behind the last.
constexpr uint32_t kChannelsInZipBytes = kChannelsInZipRecords * 1024 + 1024;
// Zips inside zips are opened only this deep: a zip that holds itself must
// not recurse without end.
constexpr int kMaxZipDepth = 4;

bool isBigEndian(const uint8_t* record) {
  return record[off::kFirstBlocketteHigh] == 3;  // high byte of blockette type 1000
}

// A 16-bit header field in the record's own byte order. Needs the whole
// header (kRecordHeaderBytes): byte 48 decides the order.
uint16_t field16(const uint8_t* record, std::size_t offset) {
  const unsigned first = record[offset];
  const unsigned second = record[offset + 1];
  return static_cast<uint16_t>(isBigEndian(record) ? (first << 8) | second : (second << 8) | first);
}

int16_t signed16(uint16_t value) {
  return static_cast<int16_t>(value);  // two's complement, as the field is stored
}

bool hasHeader(const uint8_t* record, std::size_t size) {
  return record != nullptr && size >= kRecordHeaderBytes;
}

// Copies a code field of length characters into out (which holds length + 1)
// and cuts its trailing blanks, without any check.
void copyCode(const uint8_t* record, std::size_t offset, std::size_t length, char* out) {
  std::memcpy(out, record + offset, length);
  out[length] = '\0';
  trimTail(out);
}

// copyCode(); false when the record is null, too short or its reserved byte
// is not a blank.
bool readCode(const uint8_t* record, std::size_t size, std::size_t offset, std::size_t length,
              char* out) {
  if (record == nullptr || size < offset + length || record[off::kReserved] != ' ') return false;
  copyCode(record, offset, length, out);
  return true;
}

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

// The end of a record that starts at start: just after its last sample.
hptime_t endFromStart(const uint8_t* record, std::size_t size, hptime_t start) {
  if (!hasHeader(record, size)) return start;
  const int rate = recordSampleRate(record, size);
  const int samples = signed16(field16(record, off::kSampleCount));
  if (rate <= 0) return start;
  return start + static_cast<int64_t>(samples) * kMicrosPerSecond / rate;
}

// Bytes kept ahead of the record being looked at, so ms_detect can find
// the next header behind a record without blockette 1000.
constexpr std::size_t kWalkLookahead = 8192;

// Writes the records of one ".ms" file that overlap from..to to out, each
// as long as recordSpanAt finds it. True when the file was read to its end
// and everything taken was written.
bool copyWindow(const char* path, FILE* out, hptime_t from, hptime_t to) {
  FILE* in = fopenForRead(path);
  if (in == nullptr) {
    printMsg("extractRecordsToFile(), cannot open %s: %s\n", path, openErrorText(errno));
    return false;
  }
  std::vector<uint8_t> data;
  std::size_t pos = 0;
  bool atEnd = false;
  bool ok = true;
  // Keeps at least `want` bytes from pos in data, as far as the file has them.
  auto fill = [&](std::size_t want) {
    if (pos > 0) {
      data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(pos));
      pos = 0;
    }
    while (!atEnd && data.size() < want) {
      const std::size_t had = data.size();
      data.resize(want);
      const std::size_t got = std::fread(data.data() + had, 1, want - had, in);
      data.resize(had + got);
      if (got == 0) atEnd = true;
    }
  };
  for (;;) {
    if (data.size() - pos < kWalkLookahead) fill(kWalkLookahead);
    const std::size_t left = data.size() - pos;
    if (left == 0) break;
    const RecordSpan span = recordSpanAt(data.data() + pos, left);
    if (span.length > left) fill(span.length);
    if (span.length > data.size() - pos) break;  // a last piece shorter than a record is left out
    const uint8_t* record = data.data() + pos;
    pos += span.length;
    if (!span.isRecord) continue;
    const hptime_t start = recordStartTime(record, span.length);
    const hptime_t end = endFromStart(record, span.length, start);
    if (end >= from && start <= to && std::fwrite(record, 1, span.length, out) != span.length) {
      ok = false;
      break;
    }
  }
  if (std::ferror(in) != 0) ok = false;
  std::fclose(in);
  if (std::fflush(out) != 0) ok = false;
  if (!ok) printMsg("extractRecordsToFile(), cannot copy the records of %s\n", path);
  return ok;
}

// One listed path by its last three characters: a zip is unpacked into
// tmpDir and its members handled in turn, a ".ms" file is copied record by
// record, anything else is not handled.
bool extractFile(const char* path, FILE* out, const char* tmpDir, hptime_t from, hptime_t to,
                 int depth) {
  const std::size_t length = std::strlen(path);
  if (length < 3) return false;
  const char* tail = path + length - 3;
  if (std::strcmp(tail, "zip") == 0) {
    if (depth >= kMaxZipDepth) {
      printMsg("extractRecordsToFile(), %s is nested too deep, left out\n", path);
      return false;
    }
    if (tmpDir == nullptr || tmpDir[0] == '\0') {
      printMsg("extractRecordsToFile(), no work folder to unpack %s, left out\n", path);
      return false;
    }
    std::list<char*> members;
    bool handled = false;
    if (unzipIfZip(path, tmpDir, members)) {
      for (const char* member : members) {
        if (extractFile(member, out, tmpDir, from, to, depth + 1)) handled = true;
      }
    }
    for (char* member : members) std::free(member);
    return handled;
  }
  if (std::strcmp(tail, ".ms") == 0) return copyWindow(path, out, from, to);
  return false;
}

}  // namespace

bool recordChannel(const uint8_t* record, std::size_t size, char (&out)[4]) {
  if (record == nullptr || size < off::kChannel + 3 || record[off::kReserved] != ' ') return false;
  std::memcpy(out, record + off::kChannel, 3);
  out[3] = '\0';
  if (std::strcmp(out, "SUM") == 0) return true;
  const char last = out[2];
  return isCapital(out[0]) && isCapital(out[1]) &&
         (last == 'E' || last == 'I' || last == 'N' || last == 'O' || last == 'Z');
}

bool recordStation(const uint8_t* record, std::size_t size, char (&out)[6]) {
  return readCode(record, size, off::kStation, 5, out);
}

bool recordNetwork(const uint8_t* record, std::size_t size, char (&out)[3]) {
  return readCode(record, size, off::kNetwork, 2, out);
}

bool recordLocation(const uint8_t* record, std::size_t size, char (&out)[3]) {
  return readCode(record, size, off::kLocation, 2, out);
}

int recordSampleRate(const uint8_t* record, std::size_t size) {
  if (!hasHeader(record, size)) return 0;
  const int factor = signed16(field16(record, off::kRateFactor));
  int multiplier = signed16(field16(record, off::kRateMultiplier));
  if (multiplier == 0) multiplier = 1;
  // Kept to 16 bits: the recorders' rates are meant as a signed 16-bit number.
  return signed16(static_cast<uint16_t>((factor * multiplier) & 0xFFFF));
}

hptime_t recordStartTime(const uint8_t* record, std::size_t size) {
  if (!hasHeader(record, size)) return 0;
  BTime start;
  start.year = field16(record, off::kStartTime);
  start.day = field16(record, off::kStartTime + 2);
  start.hour = record[off::kStartTime + 4];
  start.min = record[off::kStartTime + 5];
  start.sec = record[off::kStartTime + 6];
  start.unused = record[off::kStartTime + 7];
  start.fract = field16(record, off::kStartTime + 8);
  const hptime_t time = ms_btime2hptime(&start);
  if (time == 0) {
    // One call, so lines of other threads cannot come between the bytes.
    char text[16 + kTimeDumpBytes * 3 + 2];
    std::size_t used = 0;
    formatCut(text, sizeof text, "MS time=0... ");
    used = std::strlen(text);
    for (std::size_t i = 0; i < kTimeDumpBytes; ++i) {
      formatCut(text + used, sizeof text - used, "%02x ", record[i]);
      used = std::strlen(text);
    }
    printMsg("%s\n", text);
  }
  return time;
}

hptime_t recordEndTime(const uint8_t* record, std::size_t size) {
  return endFromStart(record, size, recordStartTime(record, size));
}

MSTrace& getMSTrace(const uint8_t* record, std::size_t size, MSTrace& trace) {
  if (!hasHeader(record, size)) {
    if (record == nullptr) {
      printMsg("getMSTrace, but data==NULL!\n");
    } else {
      printMsg("getMSTrace, but only %zu bytes\n", size);
    }
    trace.network[0] = '\0';
    trace.station[0] = '\0';
    trace.location[0] = '\0';
    trace.channel[0] = '\0';
    trace.starttime = 0;
    trace.endtime = 0;
    return trace;
  }
  copyCode(record, off::kNetwork, 2, trace.network);
  copyCode(record, off::kStation, 5, trace.station);
  copyCode(record, off::kLocation, 2, trace.location);
  copyCode(record, off::kChannel, 3, trace.channel);
  trace.dataquality = static_cast<char>(record[off::kQuality]);
  trace.type = 'z';
  trace.starttime = recordStartTime(record, size);
  trace.samprate = static_cast<double>(recordSampleRate(record, size));
  trace.samplecnt = signed16(field16(record, off::kSampleCount));
  trace.numsamples = trace.samplecnt;
  trace.endtime = endFromStart(record, size, trace.starttime);
  trace.sampletype = 'i';
  trace.datasamples = nullptr;
  trace.prvtptr = nullptr;
  trace.ststate = nullptr;
  trace.next = nullptr;
  return trace;
}

void sampleStats(const int32_t* samples, int n, float& mean, int& minIndex, int& maxIndex) {
  mean = 0;
  minIndex = -1;
  maxIndex = -1;
  if (samples == nullptr || n < 1) return;
  const double share = 1.0 / n;
  double sum = 0;
  minIndex = 0;
  maxIndex = 0;
  for (int i = 0; i < n; ++i) {
    sum += samples[i] * share;
    if (samples[i] < samples[minIndex]) minIndex = i;
    if (samples[i] > samples[maxIndex]) maxIndex = i;
  }
  mean = static_cast<float>(sum);
}

int channelSensorType(const char* channel) {
  if (channel == nullptr || std::strlen(channel) != 3) return 4;
  return channel[1] == 'N' || channel[1] == 'n' ? 2 : 1;
}

void extractRecordsToFile(std::list<std::string>& names, const char* outPath, int t0, int t1) {
  if (outPath == nullptr) return;
  char tmpDir[kTempDirSize];
  makeTempDir(tmpDir);  // empty when it cannot be made: zips are then left out
  const hptime_t from = static_cast<hptime_t>(t0) * kMicrosPerSecond;
  const hptime_t to = static_cast<hptime_t>(t1) * kMicrosPerSecond;
  FILE* out = fopenForWrite(outPath, true);
  if (out == nullptr) {
    printMsg("extractRecordsToFile(), cannot open %s: %s\n", outPath, std::strerror(errno));
  } else {
    for (std::string& name : names) {
      // The output itself (listed by an earlier call) would be read while it
      // grows, until the disk is full.
      if (isSameFile(out, name.c_str())) continue;
      if (extractFile(name.c_str(), out, tmpDir, from, to, 0)) name.clear();
    }
    std::fclose(out);  // every handled file was flushed already
  }
  if (tmpDir[0] != '\0') removeTree(tmpDir);
  if (std::find(names.begin(), names.end(), std::string(outPath)) == names.end()) {
    names.push_back(outPath);
  }
}

int channelsInZip(const char* zipPath, int& firstSecond) {
  firstSecond = 0;
  if (zipPath == nullptr || std::strstr(zipPath, ".zip") == nullptr) return 0;
  const char* slash = std::strrchr(zipPath, '/');
  char member[kZipNameSize];
  copyCut(member, slash != nullptr ? slash + 1 : zipPath);
  const std::size_t length = std::strlen(member);
  uint32_t size = 0;
  uint8_t* data = nullptr;
  if (length >= 4) {
    member[length - 4] = '\0';  // the member is the zip's own name without ".zip"
    data = unzipEntryHead(zipPath, member, kChannelsInZipBytes, &size);
  }
  if (data == nullptr) {
    printMsg("b == NULL\n");
    return 0;
  }
  std::set<std::string> codes;
  std::size_t at = 0;
  for (int k = 0; k < kChannelsInZipRecords; ++k) {
    if (size <= at + 19) break;
    codes.insert(std::string(reinterpret_cast<const char*>(data) + at + off::kChannel, 3));
    at += recordSpanAt(data + at, size - at).length;
  }
  if (size >= kRecordHeaderBytes) {
    firstSecond = static_cast<int>(recordStartTime(data, size) / kMicrosPerSecond);
  }
  std::free(data);
  return static_cast<int>(codes.size());
}

std::mutex msUnpackMutex;

RecordSpan recordSpanAt(const uint8_t* data, std::size_t size) {
  if (data == nullptr || size < kRecordHeaderBytes) return {kRecordSize, false};
  // ms_detect looks no further than the length it is given.
  const int available = size > static_cast<std::size_t>(MAXRECLEN) ? MAXRECLEN : static_cast<int>(size);
  const int found = ms_detect(reinterpret_cast<const char*>(data), available);
  if (found < 0) return {kRecordSize, false};
  if (found == 0) return {kRecordSize, true};
  // A blockette 1000 exponent below 7 or above 20 names no valid record;
  // stepping by it would crawl through the data a byte at a time.
  if (found < MINRECLEN || found > MAXRECLEN) return {kRecordSize, false};
  return {static_cast<std::size_t>(found), true};
}
