#pragma once

#include <libmseed.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

// Header fields read straight from a MiniSEED record in memory (SEED 2.4
// fixed header, blockette 1000 right behind it as the recorders send it),
// without decoding samples. Every reader takes the number of bytes it may
// look at and never reads past them: a record too short for a field gives
// the "missing" answer of that reader. Times are hptime_t microseconds.
//
// Byte order: byte 48 holds the high byte of the first blockette's type; it
// is 3 (blockette 1000 = 0x03E8) exactly when the record is big-endian, and
// then the 16-bit fields are swapped. Any other record is read as
// little-endian.

// Bytes a record needs for every field read here (up to byte 48).
constexpr std::size_t kRecordHeaderBytes = 49;
// The size of the records the recorders send and the minute files hold.
constexpr std::size_t kRecordSize = 512;

// Byte offsets in the fixed header.
namespace recordOffset {
constexpr std::size_t kQuality = 6;
constexpr std::size_t kReserved = 7;       // a blank in a well-formed record
constexpr std::size_t kStation = 8;        // 5 characters
constexpr std::size_t kLocation = 13;      // 2 characters
constexpr std::size_t kChannel = 15;       // 3 characters
constexpr std::size_t kNetwork = 18;       // 2 characters
constexpr std::size_t kStartTime = 20;     // BTIME, 10 bytes
constexpr std::size_t kSampleCount = 30;   // u16
constexpr std::size_t kRateFactor = 32;    // i16
constexpr std::size_t kRateMultiplier = 34;  // i16
constexpr std::size_t kFirstBlocketteHigh = 48;
}  // namespace recordOffset

// The code readers: false (out untouched) when the record is null, too short
// for the field or its byte 7 is not a blank. recordChannel then says whether
// the code is valid (capital letters, third one E, I, N, O or Z; or "SUM");
// the others cut trailing blanks (trimTail) and return true.
bool recordChannel(const uint8_t* record, std::size_t size, char (&out)[4]);
bool recordStation(const uint8_t* record, std::size_t size, char (&out)[6]);
bool recordNetwork(const uint8_t* record, std::size_t size, char (&out)[3]);
bool recordLocation(const uint8_t* record, std::size_t size, char (&out)[3]);

// Rate factor x multiplier (a multiplier of 0 counts as 1) as a signed
// 16-bit number, as the recorders mean it. 0 for a null or short record.
int recordSampleRate(const uint8_t* record, std::size_t size);

// The record's start time (BTIME through ms_btime2hptime). 0 for a null or
// short record; a time of 0 prints "MS time=0... " and the first header bytes.
hptime_t recordStartTime(const uint8_t* record, std::size_t size);

// The time just after the last sample, where the next record starts:
// start + samples x 10^6 / rate (64 bits, truncated) for a rate above 0,
// else start.
hptime_t recordEndTime(const uint8_t* record, std::size_t size);

// Fills trace from the header alone (no samples, byte 7 not checked): codes
// trimmed, type 'z', sample type 'i', end time as recordEndTime. A null or
// short record empties the codes and zeroes both times. Returns trace.
MSTrace& getMSTrace(const uint8_t* record, std::size_t size, MSTrace& trace);

// Where one record of a file or buffer of records lies: what a walk over
// records (minute files, downloads, window extractions) steps by. length is
// the record length libmseed's ms_detect finds at data (its blockette 1000,
// or the distance to the next header), or 512 when it sees a record whose
// length it cannot tell; isRecord is false, with length 512, when no record
// starts there (or blockette 1000 names a length under 128 bytes), so a walk
// skips 512 bytes. The length may exceed size: the
// caller then has a cut record and must not read it whole.
struct RecordSpan {
  std::size_t length;
  bool isRecord;
};
RecordSpan recordSpanAt(const uint8_t* data, std::size_t size);

// libmseed 2 formats its log and error lines in one static buffer, so every
// msr_unpack of the hub, on any thread, runs under this lock.
extern std::mutex msUnpackMutex;

// Mean (double sum, stored as float) and the first index of the smallest and
// of the largest sample; with no samples mean 0 and both indices -1.
void sampleStats(const int32_t* samples, int n, float& mean, int& minIndex, int& maxIndex);

// 2 for an accelerometer channel (second character N or n), 1 for any other
// 3-character channel, 4 for null or another length.
int channelSensorType(const char* channel);

// Appends to outPath every 512-byte record of the listed ".ms" files, and of
// the ".ms" members of listed zips, that overlaps t0..t1 (Unix seconds, both
// ends inclusive), in file order. The name of each file that was read whole
// and written out is emptied in the list; files it could not use stay, so a
// caller that zips the list still keeps them. outPath is added to the list.
void extractRecordsToFile(std::list<std::string>& names, const char* outPath, int t0, int t1);

// Reads the start of the member of zipPath named like the zip without its
// ".zip" and counts the distinct channel codes of its first 10 records
// (stepped by recordSpanAt); firstSecond gets
// the start second of its first record. 0 (firstSecond 0) when there is no
// such member ("b == NULL\n").
int channelsInZip(const char* zipPath, int& firstSecond);
