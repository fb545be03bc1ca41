#pragma once

#include <libmseed.h>

#include <cstdint>
#include <string>

#include "products/PeakRecord.h"

class Log;
class MorvathPacket;

// Units of a channel by its instrument letter (second character): H, L and
// M "m/s", G "g", N "m/s2", D "kPa"; any other letter, or a code that is not
// 3 characters, " ".
const char* unitsFor(const char* channel);

// Writes one MiniSEED record as an XML "mspacket" block: the header with
// codes, units, start time, rate and multiplier, then the decoded samples.
// The multiplier is written into the text; the samples are not scaled.
//
// A record is read at the length its header announces (its blockette 1000,
// or 512 when none tells) and refused when that is more than the bytes
// given, or when its samples are not 32-bit integers: such a record gives
// no text and a line on the log (or the console without a log). Record
// codes are escaped; a record without samples has an empty sample list.
//
// The returned text lives in the object until its next call. No lock: one
// thread uses an object.
class Wavexml {
 public:
  explicit Wavexml(Log* log = nullptr);  // log is borrowed and must outlive the object
  virtual ~Wavexml();
  Wavexml(const Wavexml&) = delete;
  Wavexml& operator=(const Wavexml&) = delete;

  // The record's text; "" when it cannot be unpacked or is refused.
  const char* fromRecord(const uint8_t* record, int length, float multiplier);
  // fromRecord on the payload of a MINSEED packet ("" without one); null for
  // any other packet.
  const char* fromPacket(const MorvathPacket& packet, float multiplier);
  // The record's text when the record overlaps the window from..to (Unix
  // seconds): from x 10^6 < end and start < to x 10^6, where a rate of 0 or
  // less spans no time (end = start). peak gets the codes, the first
  // smallest and first largest sample with their times, sum = the mean and
  // count = 1; without samples min and max are the float limits
  // (hasSamples() false). Null outside the window, or for a record that
  // cannot be unpacked or is refused (peak untouched then).
  const char* findPeak(const uint8_t* record, int length, float multiplier, int64_t from, int64_t to,
                       PeakRecord& peak);

 private:
  // The unpacked record, or null after a line on the log.
  MSRecord* unpack(const uint8_t* record, int length, const char* caller);
  void build(const MSRecord& msr, float multiplier);
  // One line on the log, or on the console when there is none.
  void report(const char* format, ...) __attribute__((format(printf, 2, 3)));

  Log* _log;
  std::string _xml;  // the text of the last record, reused between calls
};
