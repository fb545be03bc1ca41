#pragma once

#include <libmseed.h>

#include <cstddef>
#include <cstdio>

// The extremes of one channel's samples inside a time window, gathered over
// one or more records of that channel (same four codes). A plain record,
// copied by value. Codes are kept as the record header gives them and
// escaped only when written.
struct PeakRecord {
  static constexpr std::size_t kNetworkSize = 5;   // 4 characters
  static constexpr std::size_t kLocationSize = 4;  // 3 characters
  static constexpr std::size_t kStationSize = 7;   // 6 characters
  static constexpr std::size_t kChannelSize = 8;   // 4 characters are used, the rest stays zero

  // Empties the four codes.
  void clear();
  // Copies each code, cut to its field; a null code becomes "".
  void setCodes(const char* net, const char* loc, const char* sta, const char* chan);
  // True when all four codes are given and equal the record's.
  bool matches(const char* net, const char* loc, const char* sta, const char* chan) const;
  // Takes in other when its four codes match: a strictly smaller min or a
  // strictly greater max replaces this one with its time; sum += other's
  // sum, count += 1.
  void merge(const PeakRecord& other);
  // False for a record made without samples (min above max).
  bool hasSamples() const { return min <= max; }
  // Writes the "<peak>" block: the larger of max - mean and mean - min (a
  // tie goes to the min side) with its time, cut toward zero in 64 bits.
  // Nothing without a file. False when a write failed.
  bool writeXml(FILE* file, float multiplier) const;

  char network[kNetworkSize] = {};
  char location[kLocationSize] = {};
  char station[kStationSize] = {};
  char channel[kChannelSize] = {};
  float min = 0.0f;      // smallest sample value
  hptime_t minTime = 0;  // its time, microseconds since 1970
  float max = 0.0f;      // largest sample value
  hptime_t maxTime = 0;
  double sum = 0.0;    // sum of the merged records' means
  double count = 0.0;  // records merged
};

// "%4d-%02d-%02d %02d:%02d:%02d.%06d" of a time in microseconds, UTC.
void formatMicroTime(char (&out)[32], hptime_t time);
