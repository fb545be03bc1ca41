#pragma once

#include <libmseed.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// The records of one minute when a download meets what the archive holds.
// A recorder's answer may be anything: a good minute file, random bytes, a
// file whose first part was cut short, records of another station or
// minute. Only whole records of the minute are merged, and the minute then
// holds each record once, in time order, like the recorder's own file.

// What a download is checked against: the recorder's codes and the minute,
// [from, to) in hptime microseconds.
struct MinuteRecordFilter {
  const char* station = "";  // compared in its first 5 characters
  const char* network = "";  // compared when not empty
  hptime_t from = 0;
  hptime_t to = 0;
};

// The outcome of takeMinuteRecords.
struct TakenRecords {
  std::string bytes;             // the records taken, in the order they came
  int records = 0;               // how many
  int otherRecords = 0;          // whole records of another station or minute, dropped
  std::size_t strayBytes = 0;    // bytes that were no whole record, dropped
};

// What makes a record unique in a recorder's minute: its codes (the header
// bytes from the station to the network) and its start time.
using RecordKey = std::pair<std::string, hptime_t>;
RecordKey recordKey(const uint8_t* record, std::size_t size);

// Walks data and takes each whole record that libmseed unpacks (samples
// and all), that holds no other record's header inside it (what a part
// cut short leaves: the head of one record joined to the next), and that
// is of the filter's station and starts in its minute. Everything else is
// counted. Takes msUnpackMutex.
TakenRecords takeMinuteRecords(const uint8_t* data, std::size_t size,
                               const MinuteRecordFilter& filter);

// held (the minute's records as stored) together with the records of
// added, each record once (network, station, location, channel and start
// time: the first copy stays), ordered by start time (records of one start
// keep their order, held first). newRecords counts those of added that
// were not held. When held is not wholly records, it is kept byte for byte
// and only the new records follow it, in their order; false then.
bool mergeMinuteRecords(const std::string& held, const std::string& added, std::string& out,
                        int& newRecords);
