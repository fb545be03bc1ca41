#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "naming/ArchiveFile.h"

class Log;
class PropertyFile;
class SsFile;

// One session's histogram work: the recorder's state-of-health table (a
// small CSV file with a comment header and one row, written after every
// settings poll sweep), the schedule on which the recorder's own histogram
// day files are fetched, and the names of those files on the recorder and in
// the archive. The base holds the archive template ("histogramarchive"), its
// switch and the file type ".csv".
//
// A fetched day file is stored under archivePath, which puts ".day" before
// ".csv"; the state-of-health file keeps the template's own minute name, so
// a fetch and a table written in the same minute never replace each other.
//
// Used on its session's connection thread only.
class Histogram : public ArchiveFile {
 public:
  static constexpr std::size_t kDayPathSize = 212;      // recorder paths: 211 characters
  static constexpr std::size_t kArchivePathSize = 200;  // 199 characters
  static constexpr std::size_t kCsvSize = 550;          // table texts: 549 characters
  static constexpr int kDefaultIntervalSecs = 900;      // "histogramminutes" 0 (or below 1)
  static constexpr int kBeforeHourSeconds = 20;  // the last request of an hour comes this early
  static constexpr int kDayNameLagSeconds =
      300;  // a request just after midnight names the day before

  // Off until configure; the day time is now.
  Histogram();
  virtual ~Histogram() = default;

  // Reads "histogramminutes" (15; below 1 read as 0, that is 900 s),
  // "histogramenabled" (2; not read in run mode 1, where the histogram is
  // off) and "histogramarchive" (default by run mode), and schedules the
  // next request.
  void configure(PropertyFile& props);

  // The next request time after t: the next multiple of the interval within
  // t's hour, or 20 s before the next hour, or one interval past it.
  time_t nextTime(time_t t);
  // 0 until now is past the due time; then that due time, once, and the
  // schedule moves on to nextTime(now). A due time more than an interval
  // and 20 s ahead means the clock went back: due now, and now is returned.
  time_t isDue();

  // "/histogram/<YYYY-MM-DD>.csv" on the recorder for the UTC day of
  // t - 300 s; remembers t for archivePath of the fetched file. Returns out.
  char* recorderDayPath(time_t t, char (&out)[kDayPathSize]);
  // Where a fetched day file is stored: the template's path for t with
  // ".day" before ".csv". "" when no path results (no template, unsafe
  // codes, too long). Returns out.
  char* archivePath(time_t t, const char* network, const char* station, uint32_t serial,
                    char (&out)[kArchivePathSize]);

  // Writes the state-of-health file for now under the template's name (%S:
  // the site name) and returns its path; "" when no path results ("FAIL
  // Histogram: PATH=NULL") or it could not be written whole ("FAIL
  // Histogram: [%s]", nothing left behind). Logs on log (may be null).
  std::string write(const SsFile& ssFile, Log* log);
  // The file's text, cut at 549 characters. Returns out.
  char* csvText(const SsFile& ssFile, char (&out)[kCsvSize]) const;

  int getMode() const { return _mode; }  // 0 off, 1 tables and day files, 2 tables
  int getIntervalSecs() const { return _intervalSecs; }
  time_t getNextDue() const { return _nextDue; }
  time_t getDayTime() const { return _dayTime; }

 private:
  time_t _dayTime;        // the time last given to recorderDayPath
  int _mode = 0;          // "histogramenabled"
  int _intervalSecs = 0;  // between day-file requests; 0 reads as 900
  time_t _nextDue = 0;    // when the next day-file request falls due
};
