/*
 * Turns one MiniSEED record into an XML mspacket block, and for findPeak also finds its extreme
 * samples inside a time window. Every public entry point goes through unpack, which sizes the
 * record from its header, copies it, decodes it with libmseed and refuses samples that are not
 * 32-bit integers. build then writes the text into _xml, which each call clears and reuses. Every
 * decoded MSRecord is freed before the call returns.
 */
#include "products/Wavexml.h"

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

#include "link/MorvathPacket.h"
#include "shared/Log.h"
#include "shared/fixedText.h"
#include "shared/miniseed.h"
#include "shared/printing.h"
#include "shared/xmlEscape.h"

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

// Microseconds of a Unix second, held inside 64 bits.
int64_t secondsToMicros(int64_t seconds) {
  // Saturates rather than overflowing. Any second count beyond about 9.2 x 10^12 either way gives
  // the 64-bit limit, so the window test still orders correctly.
  if (seconds > INT64_MAX / kMicrosPerSecond) return INT64_MAX;
  if (seconds < INT64_MIN / kMicrosPerSecond) return INT64_MIN;
  return seconds * kMicrosPerSecond;
}

// Microseconds from the record start to sample index (or to the end, for
// index = the sample count); 0 for a rate of 0 or less, which spans no time.
int64_t offsetMicros(double rate, int64_t index) {
  if (!(rate > 0.0)) return 0;
  // Example: rate 100 and index 250 give 250 x 10000 = 2,500,000 µs. A span that is too large or
  // not finite is held at half the 64-bit range, so adding it to a start time in the lower half
  // stays in range.
  const double span = static_cast<double>(index) * (1e6 / rate);
  if (!std::isfinite(span) || span >= 9.2e18) return INT64_MAX / 2;
  return static_cast<int64_t>(span);
}

// The sample rate cut to a whole number, defined for any value.
int wholeRate(double rate) {
  // NaN and infinities give 0, and values beyond int are clamped, because converting such a double
  // to int is undefined. Otherwise the cast cuts toward zero, so 19.99 gives 19.
  if (!std::isfinite(rate)) return 0;
  if (rate >= 2147483647.0) return INT32_MAX;
  if (rate <= -2147483648.0) return INT32_MIN;
  return static_cast<int>(rate);
}

}  // namespace

const char* unitsFor(const char* channel) {
  if (channel == nullptr || std::strlen(channel) != 3) return " ";
  // Example: "HHZ" has 'H' at index 1 and gives "m/s"; "HNZ" gives "m/s2".
  switch (channel[1]) {
    case 'H':
    case 'L':
    case 'M':
      return "m/s";
    case 'G':
      return "g";
    case 'N':
      return "m/s2";
    case 'D':
      return "kPa";
    default:
      return " ";
  }
}

Wavexml::Wavexml(Log* log) : _log(log) {}

Wavexml::~Wavexml() = default;

void Wavexml::report(const char* format, ...) {
  char text[Log::kLineSize];
  va_list args;
  va_start(args, format);
  formatCutV(text, sizeof text, format, args);
  va_end(args);
  if (_log != nullptr) {
    // The finished text goes in as the argument of "%s", so percent signs inside record codes are
    // not read as format directives.
    Log::logf(_log, "%s", text);
  } else {
    printMsg("%s\n", text);
  }
}

MSRecord* Wavexml::unpack(const uint8_t* record, int length, const char* caller) {
  if (record == nullptr || length <= 0) return nullptr;
  const RecordSpan span = recordSpanAt(record, static_cast<std::size_t>(length));
  if (!span.isRecord) {
    report("Wavexml.%s(), no MiniSEED record in %d bytes", caller, length);
    return nullptr;
  }
  // A header that announces more than we hold would make the library decode
  // past the bytes given.
  if (span.length > static_cast<std::size_t>(length)) {
    report("Wavexml.%s(), record of %zu bytes cut at %d, left out", caller, span.length, length);
    return nullptr;
  }
  // The library takes a writable buffer; ours is the caller's.
  std::vector<char> copy(record, record + span.length);
  MSRecord* msr = nullptr;
  int unpacked = MS_NOERROR;
  {
    std::lock_guard<std::mutex> unpacking(msUnpackMutex);
    unpacked = msr_unpack(copy.data(), static_cast<int>(span.length), &msr, 1, 1);
  }
  if (unpacked != MS_NOERROR || msr == nullptr) {
    if (msr != nullptr) msr_free(&msr);
    return nullptr;
  }
  msr->record = nullptr;  // points into the copy, which goes now
  // Only 'i' samples pass, because build and findPeak read datasamples as int32_t. A record of
  // zero samples passes whatever its type and gives an empty sample list.
  if (msr->numsamples < 0 ||
      (msr->numsamples > 0 && (msr->sampletype != 'i' || msr->datasamples == nullptr))) {
    report("Wavexml.%s(), %s_%s_%s_%s: %lld samples of type '%c', left out", caller, msr->network,
           msr->station, msr->location, msr->channel, static_cast<long long>(msr->numsamples),
           msr->sampletype);
    msr_free(&msr);
    return nullptr;
  }
  return msr;
}

void Wavexml::build(const MSRecord& msr, float multiplier) {
  char start[32];
  formatMicroTime(start, msr.starttime);
  const int64_t n = msr.numsamples;
  _xml.clear();
  // A sample and its comma take up to 12 characters.
  _xml.reserve(static_cast<std::size_t>(500 + 12 * n));
  _xml += "  <mspacket>\n    <header>\n      <network>";
  _xml += xmlEscape(msr.network);
  _xml += "</network>\n      <station>";
  _xml += xmlEscape(msr.station);
  _xml += "</station>\n      <location>";
  _xml += xmlEscape(msr.location);
  _xml += "</location>\n      <channel>";
  _xml += xmlEscape(msr.channel);
  _xml += "</channel>\n      <units>";
  _xml += unitsFor(msr.channel);
  _xml += "</units>\n";
  appendFormat(_xml, "      <starttime>%s</starttime>\n", start);
  appendFormat(_xml, "      <samplerate>%d</samplerate>\n", wholeRate(msr.samprate));
  // The float is widened to double and printed with 15 decimals, so 0.1f appears as
  // 0.100000001490116 and 2 appears as 2.000000000000000.
  appendFormat(_xml, "      <multiplier>%.15f</multiplier>\n", static_cast<double>(multiplier));
  _xml += "    </header>\n    <samples>\n";
  const int32_t* samples = static_cast<const int32_t*>(msr.datasamples);
  for (int64_t i = 0; i < n; ++i) {
    // Commas go only between samples: the samples 5, -1 and 7 give "5,-1,7".
    if (i > 0) _xml += ',';
    char number[16];
    formatCut(number, sizeof number, "%d", samples[i]);
    _xml += number;
  }
  _xml += "\n    </samples>\n  </mspacket>\n";
}

const char* Wavexml::fromRecord(const uint8_t* record, int length, float multiplier) {
  // Cleared first, so a refused record returns "" rather than the previous record's text.
  _xml.clear();
  MSRecord* msr = unpack(record, length, "fromRecord");
  if (msr == nullptr) return _xml.c_str();
  build(*msr, multiplier);
  msr_free(&msr);
  return _xml.c_str();
}

const char* Wavexml::fromPacket(const MorvathPacket& packet, float multiplier) {
  // Null here, unlike the "" of a refused record, lets a caller tell a packet of another type from
  // a bad MiniSEED payload.
  if (packet.type != kPacketMinSeed) return nullptr;
  return fromRecord(packet.payload.get(), packet.payloadLen, multiplier);
}

const char* Wavexml::findPeak(const uint8_t* record, int length, float multiplier, int64_t from, int64_t to,
                              PeakRecord& peak) {
  MSRecord* msr = unpack(record, length, "findPeak");
  if (msr == nullptr) return nullptr;
  const int64_t n = msr->numsamples;
  const hptime_t start = msr->starttime;
  const int64_t span = offsetMicros(msr->samprate, n);
  const hptime_t end = start > INT64_MAX - span ? INT64_MAX : start + span;
  // The window is open at the record end. Example: start 1000 s, rate 100 and 200 samples give end
  // 1,002,000,000 µs, so from = 1001 overlaps but from = 1002 does not.
  if (!(secondsToMicros(from) < end && start < secondsToMicros(to))) {
    msr_free(&msr);
    return nullptr;
  }
  float mean = 0.0f;
  int minIndex = -1;
  int maxIndex = -1;
  const int32_t* samples = static_cast<const int32_t*>(msr->datasamples);
  if (n > 0) sampleStats(samples, static_cast<int>(n), mean, minIndex, maxIndex);
  if (n > 0 && minIndex >= 0 && maxIndex >= 0) {
    peak.min = static_cast<float>(samples[minIndex]);
    peak.max = static_cast<float>(samples[maxIndex]);
    peak.minTime = start + offsetMicros(msr->samprate, minIndex);
    peak.maxTime = start + offsetMicros(msr->samprate, maxIndex);
  } else {
    peak.min = FLT_MAX;
    peak.max = -FLT_MAX;
    peak.minTime = 0;
    peak.maxTime = 0;
  }
  peak.setCodes(msr->network, msr->location, msr->station, msr->channel);
  peak.sum = mean;
  peak.count = 1;
  build(*msr, multiplier);
  msr_free(&msr);
  return _xml.c_str();
}
