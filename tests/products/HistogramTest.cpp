/*
 * Tests for the histogram product: the grid of request times (nextTime, isDue), the recorder's
 * day-file path, configuration by run mode, the CSV text, and where and how the table and day
 * files are written. The fixture gives each test a temporary base folder, globals pointed at it, a
 * fake clock at 2023-04-07 12:34:56 UTC, one property set and a "hist" log whose lines land in
 * files at once. A test sets the clock before calling configure, because configure reads the time
 * when it is called. It then asks the histogram for times, paths or files and checks them against
 * exact expected values.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "products/Histogram.h"
#include "products/SsFile.h"
#include "server/HubGlobalsGuard.h"
#include "server/QhProps.h"
#include "shared/Log.h"
#include "shared/printing.h"
#include "support/CaptureLog.h"
#include "support/FakeClock.h"
#include "support/FileSizeLimitScope.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/utcTm.h"

namespace {

constexpr uint32_t kSerial = 0x01000abc;

// A recorder's settings as the hub mirrors them; values exact in binary.
std::string settingsText(bool channel4) {
  // channel4 only toggles ch4_active, which decides whether the CSV carries the sensor channel O
  // block and a nonzero chO value. The last_peak values 0.015625 and 0.5 are what appear as "sum
  // HHZ" and "chO HNZ".
  return std::string(
             "\"format\"=\"quarnelmeta\"\n"
             "\"sitename\"=\"ABC\"\n"
             "\"network_code\"=\"NZ\"\n"
             "\"serial\"=\"01000abc\"\n"
             "\"cpv\"=838860.8\n"
             "\"gain_A_0\"=2\n"
             "\"custom_sensitivity_A_0\"=0.5\n"
             "\"custom_sensitivity_B\"=0.25\n"
             "\"unit\"=\"m/s\"\n"
             "\"unit_B\"=\"g\"\n"
             "\"v_supply\"=12.25\n"
             "\"temperature\"=21.5\n"
             "\"lat\"=-41.25\n"
             "\"long\"=174.75\n"
             "\"alt\"=12.5\n"
             "\"sats\"=9\n"
             "\"card_free_pc\"=87.5\n"
             "\"last_peak 0\"=\"0.015625 HHZ 2023-04-07 1230 00\"\n"
             "\"last_peak 1\"=\"0.5 HNZ 2023-04-07 1231 00\"\n") +
         (channel4 ? "\"ch4_active\"=1\n" : "\"ch4_active\"=0\n");
}

class HistogramTest : public ::testing::Test {
 protected:
  // Fields are built in declaration order, so tmp exists before globals takes its path. The clock
  // counts microseconds, and 12:34:56 becomes the "12:34:56" of the CSV row and the "1234" of the
  // file names below.
  HistogramTest() : globals(tmp.path()), clock(utcSeconds(2023, 4, 7, 12, 34, 56) * 1000000LL) {
    printFlag.store(0);
    log.setVerbose(2);  // every line reaches the file at once
  }

  // Properties from the given lines, read by configure at the clock's time.
  void configure(Histogram& histogram, const std::string& lines) {
    // An ASSERT failing inside this void helper leaves only the helper, so the test goes on with
    // whatever props last held.
    const std::string path = tmp.file("settings/quarnelhub.props");
    writeWholeFile(path, lines);
    ASSERT_TRUE(props.load(path));
    histogram.configure(props);
  }

  void loadSettings(SsFile& ss, bool channel4) {
    const std::string path = tmp.file("s.ss");
    writeWholeFile(path, settingsText(channel4));
    ASSERT_TRUE(ss.load(path));
  }

  // Reads the files of the fixture's "hist" log under the temporary base folder.
  std::string logText() const { return readLogs(tmp.path(), "hist"); }

  TempDir tmp;
  HubGlobalsGuard globals;
  FakeClock clock;
  QhProps props;
  Log log{"hist"};
};

}  // namespace

// The grid has one point each interval and, when it matters, one at hh:59:40 standing in for the
// hour. At 15 min, 10:50:00 gives 10:59:40, while 10:59:50 skips 11:00 and gives 11:15. An
// interval of 0 or below reads as 15 min. The 2040 row checks that times past 2038 still roll into
// the next day.
TEST_F(HistogramTest, NextTimeGrid) {
  struct Row {
    const char* why;
    const char* minutes;  // "histogramminutes"
    time_t t;
    time_t next;
  };
  const Row rows[] = {
      {"15 min, within the hour", "15", utcSeconds(2023, 4, 7, 10, 7, 30), utcSeconds(2023, 4, 7, 10, 15, 0)},
      {"15 min, on a point", "15", utcSeconds(2023, 4, 7, 10, 15, 0), utcSeconds(2023, 4, 7, 10, 30, 0)},
      {"15 min, last point before the hour", "15", utcSeconds(2023, 4, 7, 10, 50, 0),
       utcSeconds(2023, 4, 7, 10, 59, 40)},
      {"15 min, in the last 20 s", "15", utcSeconds(2023, 4, 7, 10, 59, 50), utcSeconds(2023, 4, 7, 11, 15, 0)},
      {"60 min", "60", utcSeconds(2023, 4, 7, 10, 7, 30), utcSeconds(2023, 4, 7, 10, 59, 40)},
      {"60 min, in the last 20 s", "60", utcSeconds(2023, 4, 7, 10, 59, 45), utcSeconds(2023, 4, 7, 12, 0, 0)},
      {"7 min runs past the hour", "7", utcSeconds(2023, 4, 7, 10, 56, 30), utcSeconds(2023, 4, 7, 11, 3, 0)},
      {"7 min, within the hour", "7", utcSeconds(2023, 4, 7, 10, 50, 0), utcSeconds(2023, 4, 7, 10, 56, 0)},
      {"0 reads as 15 min", "0", utcSeconds(2023, 4, 7, 10, 7, 30), utcSeconds(2023, 4, 7, 10, 15, 0)},
      {"-15 reads as 0", "-15", utcSeconds(2023, 4, 7, 10, 7, 30), utcSeconds(2023, 4, 7, 10, 15, 0)},
      {"in 2040", "15", utcSeconds(2040, 6, 1, 23, 59, 50), utcSeconds(2040, 6, 2, 0, 15, 0)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    Histogram histogram;
    configure(histogram, std::string("histogramminutes=") + r.minutes + "\n");
    // The next point is strictly after t, so a t that sits on 10:15:00 gives 10:30:00.
    EXPECT_EQ(r.next, histogram.nextTime(r.t));
  }
}

// Polled every 10 s for a whole day: 15 min gives 96 requests and 60 min gives 24, so the hh:59:40
// point replaces the hour's point rather than adding one. The lowest int reads as 15 min, and huge
// values never fire within a day, yet the interval stays positive.
TEST_F(HistogramTest, NoRequestStormFromOddIntervals) {
  struct Row {
    const char* minutes;
    int perDay;
  };
  const Row rows[] = {{"15", 96},          {"60", 24},        {"0", 96},         {"-15", 96},
                      {"-2147483648", 96}, {"2147483647", 0}, {"99999999999", 0}};
  const time_t start = utcSeconds(2023, 4, 7, 0, 0, 30);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.minutes);
    // Setting the clock before configure places the first pending point after the start, so the
    // count covers exactly one day.
    clock.setSeconds(start);
    Histogram histogram;
    configure(histogram, std::string("histogramminutes=") + r.minutes + "\n");
    int fired = 0;
    for (time_t now = start; now < start + 86400; now += 10) {
      clock.setSeconds(now);
      if (histogram.isDue() != 0) ++fired;
    }
    EXPECT_EQ(r.perDay, fired);
    EXPECT_GT(histogram.getIntervalSecs(), 0);
  }
}

// The session asks on every idle pass, many times a second: each point of
// the grid, the one 20 s before the hour too, gives exactly one request,
// however finely the passes fall around it.
TEST_F(HistogramTest, OneRequestPerPointWhenAskedEverySecond) {
  struct Row {
    const char* why;
    time_t from;
    time_t to;
    std::vector<time_t> dues;  // what isDue gave, in order
  };
  // From 10:58 to 11:16 only 10:59:40 and 11:15 are given, never 11:00, because the hh:59:40 point
  // already stood for the hour.
  const Row rows[] = {
      {"across hh:59:40 and the hour", utcSeconds(2023, 4, 7, 10, 58, 0), utcSeconds(2023, 4, 7, 11, 16, 0),
       {utcSeconds(2023, 4, 7, 10, 59, 40), utcSeconds(2023, 4, 7, 11, 15, 0)}},
      {"across an ordinary point", utcSeconds(2023, 4, 7, 10, 14, 0), utcSeconds(2023, 4, 7, 10, 29, 0),
       {utcSeconds(2023, 4, 7, 10, 15, 0)}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // Configured a minute before the window, so the pending point is already fixed when polling
    // begins.
    clock.setSeconds(r.from - 60);
    Histogram histogram;
    configure(histogram, "histogramminutes=15\n");
    std::vector<time_t> dues;
    std::vector<time_t> at;
    for (time_t now = r.from; now <= r.to; ++now) {
      clock.setSeconds(now);
      const time_t due = histogram.isDue();
      if (due != 0) {
        dues.push_back(due);
        at.push_back(now);
      }
    }
    EXPECT_EQ(r.dues, dues);
    // Each one on the first pass strictly after its point.
    std::vector<time_t> firstAfter;
    for (time_t due : r.dues) firstAfter.push_back(due + 1);
    // isDue fires only once the clock is past the point, as IsDueGivesEachPointOnce shows at
    // 10:15:00 against 10:15:01. Each request is therefore seen at point + 1 s.
    EXPECT_EQ(firstAfter, at);
  }
  // A whole day asked every second: 96 requests at 15 min, 24 at 60 min.
  for (const auto& [minutes, perDay] : {std::pair<const char*, int>{"15", 96}, {"60", 24}}) {
    SCOPED_TRACE(minutes);
    const time_t start = utcSeconds(2023, 4, 7, 0, 0, 30);
    clock.setSeconds(start);
    Histogram histogram;
    configure(histogram, std::string("histogramminutes=") + minutes + "\n");
    int fired = 0;
    for (time_t now = start; now < start + 86400; ++now) {
      clock.setSeconds(now);
      if (histogram.isDue() != 0) ++fired;
    }
    EXPECT_EQ(perDay, fired);
  }
}

// isDue returns the point's own time once and 0 afterwards, and the next due then moves on one
// interval.
TEST_F(HistogramTest, IsDueGivesEachPointOnce) {
  clock.setSeconds(utcSeconds(2023, 4, 7, 10, 7, 30));
  Histogram histogram;
  configure(histogram, "histogramminutes=15\n");
  EXPECT_EQ(0, histogram.isDue());
  clock.setSeconds(utcSeconds(2023, 4, 7, 10, 15, 0));
  EXPECT_EQ(0, histogram.isDue());
  clock.setSeconds(utcSeconds(2023, 4, 7, 10, 15, 1));
  EXPECT_EQ(utcSeconds(2023, 4, 7, 10, 15, 0), histogram.isDue());
  EXPECT_EQ(0, histogram.isDue());
  EXPECT_EQ(utcSeconds(2023, 4, 7, 10, 30, 0), histogram.getNextDue());
}

TEST_F(HistogramTest, RecorderDayPath) {
  Histogram histogram;
  char path[Histogram::kDayPathSize];
  const time_t early = utcSeconds(2023, 4, 8, 0, 3, 0);
  // Three minutes past midnight still asks for the previous day's file. getDayTime keeps the time
  // passed in, not the day chosen.
  EXPECT_STREQ("/histogram/2023-04-07.csv", histogram.recorderDayPath(early, path));
  EXPECT_EQ(early, histogram.getDayTime());
  EXPECT_STREQ("/histogram/2023-04-08.csv",
               histogram.recorderDayPath(utcSeconds(2023, 4, 8, 0, 5, 0), path));
}

// Run mode 1 turns the product off whatever histogramenabled says, and stores that key only if it
// was given. histogramminutes is stored even when absent and defaults to 900 s. Backslashes in an
// own template become slashes.
TEST_F(HistogramTest, ConfigureByRunMode) {
  struct Row {
    const char* why;
    int runMode;
    const char* lines;
    int mode;
    bool enabled;
    const char* templat;  // "%U..." or a local template
    bool enabledKeyStored;
  };
  const char* lx = "%U/lxsuitefiles/DataArchive/histogram/%S/%Y/%M/%D/%Y%M%D_%H%m_%S.csv";
  const char* local = "histogram/%S/%Y/%M/%D/%Y%M%D_%H%m_%S.csv";
  const Row rows[] = {
      {"console defaults", 0, "", 2, true, local, true},
      {"Pi, day files on", 2, "histogramenabled=1\n", 1, true, local, true},
      {"console, off", 0, "histogramenabled=0\n", 0, false, local, true},
      {"service", 4, "", 2, true, lx, true},
      {"Tavorin: off, key neither read nor stored", 1, "", 0, false, lx, false},
      {"Tavorin ignores the key", 1, "histogramenabled=1\n", 0, false, lx, true},
      {"own template", 0, "histogramarchive=h\\%S\\%Y%M%D_%H%m.csv\n", 2, true,
       "h/%S/%Y%M%D_%H%m.csv", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    runMode = r.runMode;
    Histogram histogram;
    configure(histogram, r.lines);
    EXPECT_EQ(r.mode, histogram.getMode());
    EXPECT_EQ(r.enabled, histogram.isEnabled());
    EXPECT_STREQ(r.templat, histogram.getTemplate());
    EXPECT_EQ(kFileTypeCsv, histogram.getFileType());
    EXPECT_EQ(r.enabledKeyStored, props.contains("histogramenabled"));
    EXPECT_TRUE(props.contains("histogramminutes"));
    EXPECT_EQ(900, histogram.getIntervalSecs());
  }
}

// The header prints the sensitivity as "0.500000" and the gain as "2.0000". The data row uses the
// clock's time, the last_peak values and the other state-of-health settings.
TEST_F(HistogramTest, CsvTextByteForByte) {
  const char* head =
      "# Histogram & SOH\n"
      "# Site=ABC\n"
      "# Serial=01000abc\n"
      "# sensor:\n"
      "#   \"sens\"=0.500000\n"
      "#   \"unit\"=\"m/s\"\n";
  const char* channelO =
      "# sensor channel O:\n"
      "#   \"sens_B\"=0.250000\n"
      "#   \"unit_B\"=\"g\"\n";
  const char* tail =
      "# recorder:\n"
      "#   \"cpv\"=838860.8\n"
      "#   \"gain\"=2.0000\n"
      "\"datetime\",\"sum raw\",\"sum HHZ\",\"chO raw\",\"chO HNZ\",\"Voltage\",\"Temperature\","
      "\"Latitude\",\"Longitude\",\"Altitude(m)\",\"Sats\",\"hAcc\",\"vAcc\",\"vcxo\",\"% Free\"\n";
  struct Row {
    bool channel4;
    std::string text;
  };
  // With ch4_active 0 the channel O block is left out and chO HNZ prints as 0.000000, while the
  // column list stays the same.
  const Row rows[] = {
      {true, std::string(head) + channelO + tail +
                 "2023-04-07 12:34:56,0.0,0.015625,0.0,0.500000,12.25,21.5,-41.25000,174.75000,"
                 "12.50,9,0.0,0.0,0,87.50000\n"},
      {false, std::string(head) + tail +
                  "2023-04-07 12:34:56,0.0,0.015625,0.0,0.000000,12.25,21.5,-41.25000,174.75000,"
                  "12.50,9,0.0,0.0,0,87.50000\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.channel4);
    SsFile ss;
    loadSettings(ss, r.channel4);
    Histogram histogram;
    char text[Histogram::kCsvSize];
    EXPECT_EQ(r.text, histogram.csvText(ss, text));
  }
}

TEST_F(HistogramTest, WriteAndItsFailures) {
  SsFile ss;
  loadSettings(ss, true);
  Histogram histogram;
  // %S is the site name, %Y%M%D the date and %H%m the hour and minute, so 12:34 at site ABC gives
  // hist/ABC/20230407_1234_ABC.csv.
  const std::string templat = tmp.path() + "hist/%S/%Y%M%D_%H%m_%S.csv";
  configure(histogram, "histogramarchive=" + templat + "\n");
  const std::string path = tmp.path() + "hist/ABC/20230407_1234_ABC.csv";
  EXPECT_EQ(path, histogram.write(ss, &log));
  char text[Histogram::kCsvSize];
  EXPECT_EQ(histogram.csvText(ss, text), readWholeFile(path));
  EXPECT_NE(std::string::npos, logText().find(" Write Histogram: [" + path + "]\n"));

  // The next minute's file is a link to a full device: never opened through
  // it, and the link is not the hub's to remove.
  clock.setSeconds(utcSeconds(2023, 4, 7, 12, 35, 10));
  const std::string full = tmp.path() + "hist/ABC/20230407_1235_ABC.csv";
  // A link to a device that refuses writes: write returns "", and the lstat below shows the link
  // still in place.
  ASSERT_EQ(0, plantLink("/dev/full", full.c_str()));
  EXPECT_EQ("", histogram.write(ss, &log));
  EXPECT_NE(std::string::npos, logText().find(" FAIL Histogram: [" + full + "]\n"));
  struct stat st;
  ASSERT_EQ(0, lstat(full.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The link is removed so the size-limited write in the next step creates a fresh file at the
  // same path.
  std::remove(full.c_str());

  // A table that cannot be written whole (the file size limit stands in for
  // a full disk): nothing written, nothing left.
  {
    CaptureLog capture("hist");
    // With a zero file size limit the write fails, and the failed lstat afterwards shows that no
    // partial file stays behind.
    FileSizeLimitScope limit(0);
    EXPECT_EQ("", histogram.write(ss, &capture));
    EXPECT_TRUE(capture.has("FAIL Histogram: [" + full + "]"));
  }
  EXPECT_NE(0, lstat(full.c_str(), &st));

  // A folder that cannot be made: the open fails.
  writeWholeFile(tmp.path() + "blocked", "x");
  Histogram blocked;
  configure(blocked, "histogramarchive=" + tmp.path() + "blocked/%S/%Y%M%D_%H%m_%S.csv\n");
  EXPECT_EQ("", blocked.write(ss, &log));
  EXPECT_NE(std::string::npos, logText().find(" FAIL Histogram: [" + tmp.path() +
                                              "blocked/ABC/20230407_1235_ABC.csv]\n"));

  // An unsafe site name makes no path, as a missing template does.
  SsFile hostile;
  // A site name of ".." yields no path, and the log records PATH=NULL.
  writeWholeFile(tmp.file("h.ss"), "\"sitename\"=\"..\"\n\"serial\"=\"01000abc\"\n");
  ASSERT_TRUE(hostile.load(tmp.file("h.ss")));
  EXPECT_EQ("", histogram.write(hostile, &log));
  EXPECT_NE(std::string::npos, logText().find(" FAIL Histogram: PATH=NULL\n"));
}

TEST_F(HistogramTest, DayFileAndTableOfOneMinuteBothKept) {
  SsFile ss;
  loadSettings(ss, false);
  const std::string templat = tmp.path() + "hist/%S/%Y%M%D_%H%m_%S.csv";
  // Both orders run, at 12:15 and at 13:15, so each pass uses its own stem. The day file
  // (".day.csv") and the table (".csv") of one minute never overwrite each other.
  for (bool tableFirst : {true, false}) {
    SCOPED_TRACE(tableFirst);
    Histogram histogram;
    configure(histogram, "histogramarchive=" + templat + "\n");
    const time_t t = utcSeconds(2023, 4, 7, tableFirst ? 12 : 13, 15, 0);
    clock.setSeconds(t);
    char day[Histogram::kArchivePathSize];
    histogram.archivePath(t, "NZ", "ABC", kSerial, day);
    const std::string stem =
        tmp.path() + (tableFirst ? "hist/ABC/20230407_1215_ABC" : "hist/ABC/20230407_1315_ABC");
    EXPECT_EQ(stem + ".day.csv", day);
    // The fetched file is stored as the session's download does it: its
    // name made anew, then written whole.
    auto storeDayFile = [&] {
      std::remove(day);
      writeWholeFile(day, "day file\n");
    };
    if (!tableFirst) storeDayFile();
    EXPECT_EQ(stem + ".csv", histogram.write(ss, &log));
    if (tableFirst) storeDayFile();
    EXPECT_EQ("day file\n", readWholeFile(day));
    EXPECT_EQ(0u, readWholeFile(stem + ".csv").find("# Histogram & SOH\n"));
  }
}

TEST_F(HistogramTest, ArchivePathRefusals) {
  Histogram histogram;
  char day[Histogram::kArchivePathSize];
  // Before any template is configured, archivePath returns an empty string.
  EXPECT_STREQ("", histogram.archivePath(utcSeconds(2023, 4, 7, 12, 0, 0), "NZ", "ABC", kSerial, day));
  configure(histogram, "histogramarchive=" + tmp.path() + "hist/%S/%Y%M%D_%H%m_%S\n");
  // A template without ".csv" has ".day.csv" appended.
  EXPECT_EQ(
      tmp.path() + "hist/ABC/20230407_1200_ABC.day.csv",
      std::string(histogram.archivePath(utcSeconds(2023, 4, 7, 12, 0, 0), "NZ", "ABC", kSerial, day)));
  EXPECT_STREQ("", histogram.archivePath(utcSeconds(2023, 4, 7, 12, 0, 0), "NZ", "../x", kSerial, day));
  // A name that fits only without ".day" is refused, not cut.
  const std::string longDir = tmp.path() + std::string(199 - tmp.path().size() - 22, 'd') + "/";
  // The folder makes the path 178 characters. Adding "20230407_1200_ABC.csv" gives 199, and ".day"
  // brings it to 203, which archivePath refuses rather than cutting.
  configure(histogram, "histogramarchive=" + longDir + "%Y%M%D_%H%m_%S.csv\n");
  EXPECT_STREQ("", histogram.archivePath(utcSeconds(2023, 4, 7, 12, 0, 0), "NZ", "ABC", kSerial, day));
}
