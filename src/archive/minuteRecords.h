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

// The start of the first whole record of station (its first 5
// characters; any station when empty) in data, walked as takeMinuteRecords
// walks: a byte at a time past what is no whole record, past records of
// other stations. False when data holds none. Takes msUnpackMutex.
bool firstStationRecord(const uint8_t* data, std::size_t size, const char* station, hptime_t& start);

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

// What mergeMinuteRecords makes of a stored minute and a download.
struct MergedRecords {
  std::string bytes;           // the minute as it is to be stored
  int newRecords = 0;          // downloaded records the minute gains (replacements too)
  int replaced = 0;            // stored copies that do not unpack, replaced by downloaded ones
  std::size_t strayBytes = 0;  // stored bytes that are no record: kept after the records
};

// held (the minute as stored) together with added (whole records of the
// minute, as takeMinuteRecords gives them), each record once (network,
// station, location, channel and start time), ordered by start time
// (records of one start keep their order, held first). held is walked as
// takeMinuteRecords walks a download, so whatever lies between its records
// hides none of them. Of two copies of a record the stored one stays,
// unless it does not unpack and the downloaded one does: a damaged copy
// never stands in for a good one. A stored copy that does not unpack and
// has no other stays (nothing held is lost), and so do bytes that are no
// record, after the records, in the order they were found.
MergedRecords mergeMinuteRecords(const std::string& held, const std::string& added);
