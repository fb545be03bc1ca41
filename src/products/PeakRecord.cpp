/*
 * Holds the lowest and highest sample of one channel and writes them as a "<peak>" XML block.
 * setCodes fills the four zero-padded code fields and matches compares them. merge folds in
 * another record with the same codes. writeXml picks the larger distance of the mean from max or
 * min and formats its time with formatMicroTime.
 */
#include "products/PeakRecord.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <string>

#include "shared/fixedText.h"
#include "shared/xmlEscape.h"

namespace {

bool sameCode(const char* given, const char* held) {
  // A null given code never matches, so matches is false whenever any argument is null.
  return given != nullptr && std::strcmp(given, held) == 0;
}

template <std::size_t N>
void copyCode(char (&out)[N], const char* code) {
  // Zeroing the whole field first keeps every byte after the copied code zero.
  std::memset(out, 0, N);
  if (code != nullptr) copyCut(out, code);
}

// A peak cut toward zero into 64 bits. Samples are 32-bit, so a real peak
// stays far below the limits; they only keep a damaged value defined.
int64_t cutToInt64(double value) {
  // NaN and infinities give 0.
  if (!std::isfinite(value)) return 0;
  // 9.2e18 lies just below the 64-bit limits, so the cast below is always in range.
  if (value >= 9.2e18) return INT64_MAX;
  if (value <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(value);
}

}  // namespace

void formatMicroTime(char (&out)[32], hptime_t time) {
  BTime bt;
  // A failed conversion leaves out empty.
  if (ms_hptime2btime(time, &bt) != 0) {
    copyCut(out, "");
    return;
  }
  int month = 0;
  int day = 0;
  ms_doy2md(bt.year, bt.day, &month, &day);
  // % keeps the sign of a time before 1970, so adding the modulus brings the fraction into range:
  // time -1 gives -1 + 1000000 = 999999.
  hptime_t micros = time % HPTMODULUS;
  if (micros < 0) micros += HPTMODULUS;
  formatCut(out, sizeof out, "%4d-%02d-%02d %02d:%02d:%02d.%06d", bt.year, month, day, bt.hour, bt.min,
            bt.sec, static_cast<int>(micros));
}

// Only the codes are emptied; the extremes, times, sum and count stay as they were.
void PeakRecord::clear() {
  network[0] = '\0';
  location[0] = '\0';
  station[0] = '\0';
  channel[0] = '\0';
}

void PeakRecord::setCodes(const char* net, const char* loc, const char* sta, const char* chan) {
  copyCode(network, net);
  copyCode(location, loc);
  copyCode(station, sta);
  copyCode(channel, chan);
}

bool PeakRecord::matches(const char* net, const char* loc, const char* sta, const char* chan) const {
  return sameCode(net, network) && sameCode(loc, location) && sameCode(sta, station) &&
         sameCode(chan, channel);
}

void PeakRecord::merge(const PeakRecord& other) {
  if (!matches(other.network, other.location, other.station, other.channel)) return;
  // Strict comparisons keep the earlier time on a tie.
  if (min > other.min) {
    min = other.min;
    minTime = other.minTime;
  }
  if (other.max > max) {
    max = other.max;
    maxTime = other.maxTime;
  }
  sum += other.sum;
  count += 1;
}

bool PeakRecord::writeXml(FILE* file, float multiplier) const {
  if (file == nullptr) return true;
  const float mean = static_cast<float>(sum / count);
  const double up = static_cast<double>(max) - static_cast<double>(mean);
  const double down = static_cast<double>(mean) - static_cast<double>(min);
  // Example: min -3, max 5, mean 1 give up 4 and down 4; the tie picks down and minTime.
  const bool isUp = up > down;
  char time[32];
  formatMicroTime(time, isUp ? maxTime : minTime);
  const std::string text = "<peak>\n  <network>" + xmlEscape(network) + "</network>\n  <location>" +
                           xmlEscape(location) + "</location>\n  <station>" + xmlEscape(station) +
                           "</station>\n  <channel>" + xmlEscape(channel) + "</channel>\n";
  bool ok = std::fputs(text.c_str(), file) >= 0;
  // The value written is the deviation, not the sample: 4.7 is written as 4.
  ok = std::fprintf(file, "  <value>%" PRId64 "</value>\n", cutToInt64(isUp ? up : down)) > 0 && ok;
  ok = std::fprintf(file, "  <time>%s</time>\n", time) > 0 && ok;
  // Each write is attempted even after an earlier one failed; ok only collects the results.
  ok = std::fprintf(file, "  <multiplier>%.15f</multiplier>\n</peak>\n\n", static_cast<double>(multiplier)) >
           0 &&
       ok;
  return ok;
}
