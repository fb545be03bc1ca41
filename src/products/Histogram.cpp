#include "products/Histogram.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "products/SsFile.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/PropertyFile.h"
#include "shared/calendar.h"
#include "shared/dueTime.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/hubKeys.h"
#include "shared/textHelpers.h"

namespace {

constexpr const char* kLxsuiteTemplate =
    "%U/lxsuitefiles/DataArchive/histogram/%S/%Y/%M/%D/%Y%M%D_%H%m_%S.csv";
constexpr const char* kLocalTemplate = "histogram/%S/%Y/%M/%D/%Y%M%D_%H%m_%S.csv";
constexpr time_t kHour = 3600;
constexpr std::size_t kCodeSize = 8;  // site name, network and units of the mirror: 7 characters

}  // namespace

Histogram::Histogram() : _dayTime(clockNowSeconds()) { setFileType(kFileTypeCsv); }

void Histogram::configure(PropertyFile& props) {
  // A value below 1 would put the grid before now for much of each hour and
  // fire a request on nearly every call; a huge one would overflow. Below 1
  // reads as 0 (900 s), and the product stays within 32 bits.
  const int minutes = props.getInt(hubKey::kHistogramMinutes, 15);
  const long long seconds = minutes < 1 ? 0 : static_cast<long long>(minutes) * 60;
  _intervalSecs = seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
  _nextDue = nextTime(clockNowSeconds());
  const char* defaultTemplate = kLocalTemplate;
  if (runMode == kRunModeTavorin) {
    _mode = 0;
    setEnabled(false);
    defaultTemplate = kLxsuiteTemplate;
  } else {
    _mode = props.getInt(hubKey::kHistogramEnabled, 2);
    setEnabled(_mode > 0);
    if (runMode == kRunModeWinService) defaultTemplate = kLxsuiteTemplate;
  }
  char templat[PropertyFile::kValueSize];
  props.getPath(hubKey::kHistogramArchive, templat, defaultTemplate);
  setTemplate(templat);
}

time_t Histogram::nextTime(time_t t) {
  if (_intervalSecs <= 0) _intervalSecs = kDefaultIntervalSecs;
  const time_t interval = _intervalSecs;
  const time_t h = t - t % kHour;
  const time_t m = (t - h) / 60 * 60;
  const time_t v = (m / interval + 1) * interval;
  if (v != 0 && v != kHour) return h + v;
  return t < h + kHour - kBeforeHourSeconds ? h + kHour - kBeforeHourSeconds : h + kHour + interval;
}

time_t Histogram::isDue() {
  const time_t now = clockNowSeconds();
  // nextTime puts the due time at most an interval and the 20 s before the
  // hour ahead; a due time further ahead comes from a clock that went back.
  // Strictly after the due time, hence the +1 on both.
  const time_t interval = _intervalSecs > 0 ? _intervalSecs : kDefaultIntervalSecs;
  if (!isDueNow(now, _nextDue + 1, interval + kBeforeHourSeconds + 1)) return 0;
  const time_t due = _nextDue < now ? _nextDue : now;
  _nextDue = nextTime(now);
  return due;
}

char* Histogram::recorderDayPath(time_t t, char (&out)[kDayPathSize]) {
  _dayTime = t;
  tm day;
  gmtimeSafe(&day, t - kDayNameLagSeconds);
  char name[30];  // "%Y-%m-%d.csv": 29 characters at most
  strftime(name, sizeof name, "%Y-%m-%d.csv", &day);
  formatCut(out, sizeof out, "/%s/%s", "histogram", name);
  return out;
}

char* Histogram::archivePath(time_t t, const char* network, const char* station, uint32_t serial,
                             char (&out)[kArchivePathSize]) {
  tm when;
  gmtimeSafe(&when, t);
  char path[kArchivePathSize];
  out[0] = '\0';
  makePath(path, sizeof path, network, station, serial, when, 0, ".csv", false);
  if (path[0] == '\0') return out;
  // The day file gets a name of its own: under the table's minute name it
  // would replace, or be replaced by, that minute's state-of-health file.
  const std::size_t len = std::strlen(path);
  const int keep = static_cast<int>(endsWith(path, ".csv") ? len - 4 : len);
  if (!formatCut(out, sizeof out, "%.*s.day.csv", keep, path)) out[0] = '\0';  // never a cut name
  return out;
}

char* Histogram::csvText(const SsFile& ssFile, char (&out)[kCsvSize]) const {
  char site[kCodeSize];
  char unit[kCodeSize];
  char unitB[kCodeSize];
  ssFile.getSiteName(site, sizeof site);
  ssFile.getUnit(unit, sizeof unit);
  ssFile.getUnitB(unitB, sizeof unitB);
  const bool channel4 = ssFile.hasChannel4();
  std::string text = "# Histogram & SOH\n";
  appendFormat(text, "# Site=%s\n", site);
  appendFormat(text, "# Serial=%s\n", ssFile.getSerialText());
  text += "# sensor:\n";
  appendFormat(text, "#   \"sens\"=%.6f\n", static_cast<double>(ssFile.getSensitivity()));
  appendFormat(text, "#   \"unit\"=\"%s\"\n", unit);
  if (channel4) {
    text += "# sensor channel O:\n";
    appendFormat(text, "#   \"sens_B\"=%.6f\n", static_cast<double>(ssFile.getSensitivityB()));
    appendFormat(text, "#   \"unit_B\"=\"%s\"\n", unitB);
  }
  text += "# recorder:\n";
  appendFormat(text, "#   \"cpv\"=%.1f\n", static_cast<double>(ssFile.getCpv()));
  appendFormat(text, "#   \"gain\"=%.4f\n", static_cast<double>(ssFile.getGainA0()));
  appendFormat(text,
          "\"datetime\",\"sum raw\",\"sum %s\",\"chO raw\",\"chO %s\",\"Voltage\",\"Temperature\","
          "\"Latitude\",\"Longitude\",\"Altitude(m)\",\"Sats\",\"hAcc\",\"vAcc\",\"vcxo\",",
          ssFile.getLastPeakChannel(0), ssFile.getLastPeakChannel(1));
  text += "\"% Free\"\n";  // literal: "% F" would be a conversion in a format
  char now[20];
  formatTimeUtc(now, clockNowSeconds());
  appendFormat(text, "%s,%.1f,%.6f,%.1f,%.6f,%.2f,%.1f,%.5f,%.5f,%.2f,%d,%.1f,%.1f,%d,%.5f\n", now, 0.0,
          static_cast<double>(ssFile.getLastPeakValue(0)), 0.0,
          channel4 ? static_cast<double>(ssFile.getLastPeakValue(1)) : 0.0,
          static_cast<double>(ssFile.getVSupply()), static_cast<double>(ssFile.getTemperature()),
          static_cast<double>(ssFile.getLatitude()), static_cast<double>(ssFile.getLongitude()),
          static_cast<double>(ssFile.getAltitude()), ssFile.getSats(), 0.0, 0.0, 0,
          static_cast<double>(ssFile.getCardFreePc()));
  copyCut(out, text.c_str());
  return out;
}

std::string Histogram::write(const SsFile& ssFile, Log* log) {
  char text[kCsvSize];
  csvText(ssFile, text);
  char network[kCodeSize];
  char site[kCodeSize];
  ssFile.getNetworkCode(network, sizeof network);
  ssFile.getSiteName(site, sizeof site);
  tm when;
  gmtimeSafe(&when, clockNowSeconds());
  char path[kArchivePathSize];
  path[0] = '\0';
  makePath(path, sizeof path, network, site, ssFile.getSerialNumber(), when, 0, ".csv", false);
  if (path[0] == '\0') {
    Log::logf(log, "FAIL Histogram: PATH=NULL");
    return std::string();
  }
  makeDirs(path, false);
  FILE* f = fopenForWrite(path, false);
  if (f == nullptr) {
    Log::logf(log, "FAIL Histogram: [%s]", path);
    return std::string();
  }
  Log::logf(log, "Write Histogram: [%s]", path);
  const std::size_t len = std::strlen(text);
  bool ok = std::fwrite(text, 1, len, f) == len;
  ok = std::fflush(f) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    // A half table would be copied to the monitor and read as the latest row.
    Log::logf(log, "FAIL Histogram: [%s]", path);
    removeFile(path);
    return std::string();
  }
  return path;
}
