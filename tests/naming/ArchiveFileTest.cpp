/*
 * Tests ArchiveFile, which expands a path template of %-codes (station, network, serial, date and
 * time parts, user folder, removable drive) into archive paths. It also tracks the current and
 * previous minute file, finds stored files by time and suffix, and purges old files below a fixed
 * root. Each test builds an ArchiveFile, sets a template first, because the other calls work from
 * the stored template, and compares the results as exact strings. FakeClock, TempDir, BaseDirScope
 * and ScopedTimeZone fix the time, the file tree, the base folder and the local zone, so results
 * repeat; QuietConsole and PrintCapture silence or record printed lines.
 */
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "naming/ArchiveFile.h"
#include "naming/removableDrive.h"
#include "shared/Log.h"
#include "shared/calendar.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/userFolders.h"
#include "support/BaseDirScope.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/ScopedTimeZone.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/utcTm.h"

namespace {

// A whole broken-down UTC time (day of the year and weekday filled in).
tm utcAt(int year, int month, int day, int hour, int minute, int second) {
  tm out;
  // Converting to seconds and back with gmtimeSafe fills in the day of the year, which the %d code
  // reads.
  gmtimeSafe(&out, utcSeconds(year, month, day, hour, minute, second));
  return out;
}

std::string makePathOf(ArchiveFile& archive, const char* network, const char* station,
                       uint32_t serial, const tm& when, int usec, const char* suffix) {
  char out[ArchiveFile::kPathSize];
  // Filling the buffer with '?' first means a call that writes nothing shows up as question marks,
  // while a refusal is expected to leave an empty string.
  std::memset(out, '?', sizeof out);
  archive.makePath(out, sizeof out, network, station, serial, when, usec, suffix, false);
  return out;
}

std::vector<std::string> asVector(const NameList& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

bool haveRemovableDrive() {
  char drive[200];
  // True when a removable drive is mounted; the %USB test skips on such machines.
  return firstDrive(drive, sizeof drive);
}

}  // namespace

TEST(ArchiveFile, TemplatesGetTheDefaultTailOnlyWithoutATimeCode) {
  struct Row {
    const char* text;
    const char* expected;
  };
  // A template that holds none of %Y, %M, %D, %H or %m gets the default tail. %s and %d do not
  // count, so "a/%s/%d" still gets the tail, and an empty template stays empty and disabled.
  const Row rows[] = {
      {"archive", "archive/%S/%Y/%M/%D/%H/%Y-%M-%D %H%m 00 %S.ms"},
      {"archive/", "archive/%S/%Y/%M/%D/%H/%Y-%M-%D %H%m 00 %S.ms"},
      {"a/%Y/b", "a/%Y/b"},
      {"a/%m", "a/%m"},
      {"a/%s/%d", "a/%s/%d/%S/%Y/%M/%D/%H/%Y-%M-%D %H%m 00 %S.ms"},  // %s and %d are no time codes here
      {"", ""},  // no text, no archive: never the tail alone under "/"
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    ArchiveFile archive;
    archive.setTemplate(r.text);
    EXPECT_STREQ(r.expected, archive.getTemplate());
    EXPECT_EQ(r.expected[0] != '\0', archive.isEnabled());
  }
  ArchiveFile archive;
  // 250 'a' plus "/%Y" makes 253 characters, of which the stored template keeps 199.
  archive.setTemplate(std::string(250, 'a').append("/%Y").c_str());
  EXPECT_EQ(199u, std::strlen(archive.getTemplate()));
  // An empty text leaves the stored template as it was.
  archive.setTemplateIfGiven("");
  EXPECT_EQ(199u, std::strlen(archive.getTemplate()));
  // setEnabled overrides the enabled state that the template set.
  archive.setEnabled(false);
  EXPECT_FALSE(archive.isEnabled());
}

TEST(ArchiveFile, ExpandsEveryCodeOnce) {
  QuietConsole quiet;
  // %U expands to userDir, so the expected path starts with it.
  const std::string userTail = std::string(userDir) + "/a/2023";
  const std::string at199 = "x/" + std::string(190, 'a') + "/%Y";   // 197 expanded, 200 with ".ms"
  const std::string at196 = "x/" + std::string(187, 'a') + "/%Y";   // 194 expanded, 197 with ".ms"
  // Eight copies of a 30-character station make 240 characters, past the 219-character limit for
  // an expansion.
  const std::string longStation(30, 's');
  struct Row {
    const char* why;
    std::string templat;
    const char* network;
    const char* station;
    tm when;
    const char* suffix;
    std::string expected;
  };
  const tm april = utcAt(2023, 4, 7, 12, 34, 56);
  // Serial 16779964 is 0x01000ABC and prints as eight lower-case hex digits, microseconds 42 print
  // as "000042", and 1 February is day 032 of the year. An empty expected string means the path
  // was refused.
  const Row rows[] = {
      {"the documented example", "data/%S/%Y%M%D_%H%m_%S", "XX", "ABC", april, "", "data/ABC/20230407_1234_ABC"},
      {"a suffix is added", "data/%S/%Y%M%D_%H%m_%S", "XX", "ABC", april, ".ms", "data/ABC/20230407_1234_ABC.ms"},
      {"a suffix the path holds is not doubled", "x/%Y.ms", "XX", "ABC", april, ".ms", "x/2023.ms"},
      {"default tail", "archive", "XX", "ABC", april, ".ms", "archive/ABC/2023/04/07/12/2023-04-07 1234 00 ABC.ms"},
      {"day of the year on 1 February", "x/%d/%Y", "XX", "ABC", utcAt(2023, 2, 1, 0, 0, 0), "", "x/032/2023"},
      {"serial in hexadecimal", "x/%I/%Y", "XX", "ABC", april, "", "x/01000abc/2023"},
      {"network, seconds, microseconds", "%N/%s_%u/%Y", "NN", "ABC", april, "", "NN/56_000042/2023"},
      {"user folder", "%U/a/%Y", "XX", "ABC", april, "", userTail},
      {"a control byte becomes X", "x/%S/%Y", "XX", "A\x01" "C", april, "", "x/AXC/2023"},
      {"a byte above 0x7E becomes X", "x/%S/%Y", "XX", "A\xE9" "C", april, "", "x/AXC/2023"},
      {"a station %S is not expanded again", "x/%S/%Y", "XX", "%S", april, "", "x/%S/2023"},
      {"a station %Y becomes the year", "x/%S/%Y", "XX", "%Y", april, "", "x/2023/2023"},
      {"station .. refused", "x/%S/%Y", "XX", "..", april, ".ms", ""},
      {"station a/b refused", "x/%S/%Y", "XX", "a/b", april, ".ms", ""},
      {"station a\\b refused", "x/%S/%Y", "XX", "a\\b", april, ".ms", ""},
      {"network . refused", "%N/%S/%Y", ".", "ABC", april, ".ms", ""},
      {"an unsafe code not in the template does not matter", "x/%S/%Y", "..", "ABC", april, "", "x/ABC/2023"},
      {"a path of 199 characters", at196, "XX", "ABC", april, ".ms", "x/" + std::string(187, 'a') + "/2023.ms"},
      {"a path over 199 characters refused", at199, "XX", "ABC", april, ".ms", ""},
      {"an expansion over 219 refused", "x/%S%S%S%S%S%S%S%S/%Y", "XX", longStation.c_str(), april, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    ArchiveFile archive;
    archive.setTemplate(r.templat.c_str());
    EXPECT_EQ(r.expected, makePathOf(archive, r.network, r.station, 16779964, r.when, 42, r.suffix));
  }
}

TEST(ArchiveFile, ReplaceWorksInPlaceAndCutsAt219) {
  ArchiveFile archive;
  archive.setTemplate("x/%Y");
  const tm april = utcAt(2023, 4, 7, 12, 34, 56);
  char text[300];
  copyCut(text, "%S_%H%m%s_%S");
  // replace returns the length of the expanded text, and "ABC_123456_ABC" is 14 characters.
  EXPECT_EQ(14, archive.replace(text, sizeof text, "XX", "ABC", 1, april, 0));
  EXPECT_STREQ("ABC_123456_ABC", text);
  // 250 characters before the code already pass 219, so the text is cut to 219 and the %Y never
  // reaches the result.
  copyCut(text, (std::string(250, 'a') + "%Y").c_str());
  EXPECT_EQ(219, archive.replace(text, sizeof text, "XX", "ABC", 1, april, 0));
  EXPECT_EQ(std::string(219, 'a'), text);
  // 216 characters plus a four-digit year would make 220, so only "202" fits within 219.
  copyCut(text, (std::string(216, 'a') + "%Y").c_str());
  EXPECT_EQ(219, archive.replace(text, sizeof text, "XX", "ABC", 1, april, 0));
  EXPECT_EQ(std::string(216, 'a') + "202", text);
  // Eight bytes hold seven characters. %Y turns the text into "2023%M%D", which is cut to
  // "2023%M%"; %M then gives "202304%", and the lone '%' matches no code.
  char small[8];
  copyCut(small, "%Y%M%D");
  EXPECT_EQ(7, archive.replace(small, sizeof small, "XX", "ABC", 1, april, 0));
  EXPECT_STREQ("202304%", small);  // a cut text is still searched by the later codes
}

TEST(ArchiveFile, RefusalsPrintOneLineAndTrackNothing) {
  FakeClock clock;
  ArchiveFile archive;
  archive.setTemplate("x/%S/%Y%M%D_%H%m");
  PrintCapture capture(0);  // these lines go out whatever the print switch says
  // "old" in the buffer shows that a refusal clears it.
  char out[ArchiveFile::kPathSize] = "old";
  // getPathAtTime returns the buffer pointer even on refusal, but empty, and it tracks no current
  // path.
  EXPECT_EQ(out, archive.getPathAtTime(out, sizeof out, "XX", "../up", 1, 1700000000, 0, ".ms", true));
  EXPECT_STREQ("", out);
  EXPECT_STREQ("", archive.getCurrentPath());
  // An empty template argument makes getPath return null and print its own line.
  EXPECT_EQ(nullptr, archive.getPath(out, sizeof out, "", "XX", "ABC", 1, utcAt(2023, 1, 1, 0, 0, 0), 0, "", false));
  // The second line has no trailing newline, so the text must match exactly as printed.
  EXPECT_EQ("ArchiveFile.replace(), unsafe code [../up] for %S refused\n"
            "ArchiveFile.getPath()  templat==null",
            capture.text());
}

TEST(ArchiveFile, UsbWithoutARemovableDriveGivesNoPath) {
  if (haveRemovableDrive()) GTEST_SKIP() << "this machine has a removable drive";
  ArchiveFile archive;
  archive.setTemplate("/%USB/archive/%S/%Y");
  PrintCapture capture(0);
  EXPECT_EQ("", makePathOf(archive, "XX", "ABC", 1, utcAt(2023, 4, 7, 0, 0, 0), 0, ".ms"));
  // Asking twice shows the message is printed on every attempt, not only the first.
  EXPECT_EQ("", makePathOf(archive, "XX", "ABC", 1, utcAt(2023, 4, 7, 0, 0, 0), 0, ".ms"));
  const std::string line = "ArchiveFile.replace _template=[/%USB/archive/%S/%Y] firstDrive=nuthin\n";
  EXPECT_EQ(line + line, capture.text());
}

TEST(ArchiveFile, FirstDriveReadsTheMountTable) {
  TempDir tmp;
  // The removable files are laid out like the kernel's block device folders: sda is fixed, sdb and
  // mmcblk0 are removable.
  tmp.write("block/sda/removable", "0\n");
  tmp.write("block/sdb/removable", "1\n");
  tmp.write("block/mmcblk0/removable", "1\n");
  const std::string block = tmp.path() + "block";
  struct Row {
    const char* why;
    const char* mounts;
    const char* expected;
  };
  // A partition such as sdb1 or mmcblk0p1 is judged by its disk's removable flag, the escape \040
  // becomes a blank, and lines whose device does not start with /dev/ are skipped.
  const Row rows[] = {
      {"a partition of a removable disk, blank unescaped",
       "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n/dev/sdb1 /media/usb\\040stick vfat rw 0 0\n",
       "/media/usb stick"},
      {"the first one wins", "/dev/mmcblk0p1 /mnt/card vfat rw 0 0\n/dev/sdb /mnt/b vfat rw 0 0\n", "/mnt/card"},
      {"fixed disks only", "/dev/sda1 / ext4 rw 0 0\n/dev/sda2 /home ext4 rw 0 0\n", ""},
      {"no device file", "tmpfs /dev/shm tmpfs rw 0 0\nsdb1 /x vfat rw 0 0\n", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    tmp.write("mounts", r.mounts);
    char out[100] = "old";
    // The result is true exactly when a mount point was found, and out then holds it; otherwise
    // out is empty.
    EXPECT_EQ(r.expected[0] != '\0', firstDriveFrom(tmp.file("mounts").c_str(), block.c_str(), out, sizeof out));
    EXPECT_STREQ(r.expected, out);
  }
  char out[100] = "old";
  // A missing mounts file gives false and still clears the old contents of out.
  EXPECT_FALSE(firstDriveFrom(tmp.file("missing").c_str(), block.c_str(), out, sizeof out));
  EXPECT_STREQ("", out);
}

TEST(ArchiveFile, TrackingHoldsAChangedPathForTenSeconds) {
  TempDir tmp;
  // Paths are built from the times passed in, while the due times count from this clock.
  FakeClock clock(utcSeconds(2023, 4, 7, 12, 35, 2) * 1000000LL);
  // Repeated with a station holding a control byte, which expands to X, to show that tracking
  // behaves the same.
  for (const char* station : {"ABC", "A\x02" "C"}) {
    SCOPED_TRACE(station[1] == 'B' ? "plain station" : "station with a control byte");
    ArchiveFile archive;
    archive.setTemplate((tmp.path() + "archive/%S/%Y%M%D_%H%m").c_str());
    char first[ArchiveFile::kPathSize];
    char second[ArchiveFile::kPathSize];
    char third[ArchiveFile::kPathSize];
    // The first call only sets the current path; with no previous path, nothing is due.
    archive.getPathAtTime(first, sizeof first, "XX", station, 1, utcSeconds(2023, 4, 7, 12, 34, 50), 0, ".ms", true);
    EXPECT_STREQ("", archive.getPreviousPath());
    EXPECT_EQ(0, archive.getZipDue());
    EXPECT_FALSE(archive.previousDue());

    // A new minute moves the first path to previous and sets the zip due time ten seconds after
    // the clock.
    archive.getPathAtTime(second, sizeof second, "XX", station, 1, utcSeconds(2023, 4, 7, 12, 35, 0), 0, ".ms", true);
    EXPECT_STRNE(first, second);
    EXPECT_STREQ(first, archive.getPreviousPath());  // exactly the file written, suffix included
    EXPECT_STREQ(second, archive.getCurrentPath());
    EXPECT_EQ(clockNowSeconds() + 10, archive.getZipDue());

    // Five seconds later, inside the hold-off, a third minute is returned but not tracked, so
    // previous and current stay as they were.
    clock.advance(5000000);
    archive.getPathAtTime(third, sizeof third, "XX", station, 1, utcSeconds(2023, 4, 7, 12, 36, 0), 0, ".ms", true);
    EXPECT_STRNE(second, third);
    EXPECT_STREQ(first, archive.getPreviousPath());
    EXPECT_STREQ(second, archive.getCurrentPath());

    // The files exist: previousDue keeps them young until their turn comes.
    writeWholeFile(first, "1");
    writeWholeFile(second, "2");
    // Aging the files by an hour makes it visible when previousDue touches them.
    setFileAge(first, 3600);
    setFileAge(second, 3600);
    clock.advance(5000000);  // now == due: not yet
    // While waiting, previousDue sets both files' modification times to now.
    EXPECT_FALSE(archive.previousDue());
    EXPECT_EQ(clockNowSeconds(), mtimeOf(first));
    EXPECT_EQ(clockNowSeconds(), mtimeOf(second));
    // One second past due, previousDue reports true once and clears the due time, so the next call
    // is false.
    clock.advance(1000000);
    EXPECT_TRUE(archive.previousDue());
    EXPECT_EQ(0, archive.getZipDue());
    EXPECT_FALSE(archive.previousDue());

    // After the hold-off the third minute is tracked.
    archive.getPathAtTime(third, sizeof third, "XX", station, 1, utcSeconds(2023, 4, 7, 12, 36, 0), 0, ".ms", true);
    EXPECT_STREQ(second, archive.getPreviousPath());
    EXPECT_STREQ(third, archive.getCurrentPath());
    clock.advance(1000000);
  }
}

TEST(ArchiveFile, PathAtCreatesFoldersAndFileNameOnlyKeepsTheName) {
  TempDir tmp;
  ArchiveFile archive;
  archive.setTemplate((tmp.path() + "archive/%S/%Y/%M/%D/%H/%Y-%M-%D %H%m 00 %S").c_str());
  char out[ArchiveFile::kPathSize];
  // This call still creates the folders of the path, but not the file itself.
  archive.getPathAtTime(out, sizeof out, "XX", "ABC", 1, utcSeconds(2023, 4, 7, 12, 34, 5), 0, ".ms", false);
  EXPECT_EQ(tmp.path() + "archive/ABC/2023/04/07/12/2023-04-07 1234 00 ABC.ms", out);
  EXPECT_TRUE(isDirectory((tmp.path() + "archive/ABC/2023/04/07/12").c_str()));
  EXPECT_FALSE(tmp.exists("archive/ABC/2023/04/07/12/2023-04-07 1234 00 ABC.ms"));

  archive.getPathAt(out, sizeof out, "XX", "DEF", 1, utcAt(1999, 12, 31, 23, 59, 0), 0, ".ms", false);
  EXPECT_FALSE(tmp.exists("archive/DEF"));  // no folders before 2000

  char name[ArchiveFile::kFileNameSize];
  // fileNameOnly keeps only the part after the last folder, suffix included.
  EXPECT_STREQ("2023-04-07 1234 00 ABC.ms",
               archive.fileNameOnly(name, sizeof name, "XX", "ABC", 1, utcAt(2023, 4, 7, 12, 34, 5), 0, ".ms"));
  // An ArchiveFile with no template gives empty names and paths.
  ArchiveFile none;
  EXPECT_STREQ("", none.fileNameOnly(name, sizeof name, "XX", "ABC", 1, utcAt(2023, 4, 7, 12, 34, 5), 0, ".ms"));
  EXPECT_STREQ("", none.getPathAtTime(out, sizeof out, "XX", "ABC", 1, 1700000000, 0, ".ms", false));
}

TEST(ArchiveFile, FindFilesTriesTheSuffixesInOrder) {
  QuietConsole quiet;
  TempDir tmp;
  // Points the base folder at the temporary folder, so the log is written where onlyLogText reads
  // it.
  BaseDirScope base(tmp.path());
  ArchiveFile archive;
  archive.setTemplate((tmp.path() + "archive/%S/%Y%M%D_%H%m").c_str());
  const std::string minute = tmp.path() + "archive/ABC/20230407_1234";
  // A .txt file is written as well but is never among the suffixes searched.
  for (const char* suffix : {".zip", ".ms", ".xml.zip", ".trig.ms.zip", ".ms.zip", ".xml", ".txt"}) {
    writeWholeFile(minute + suffix, "x");
  }
  writeWholeFile(tmp.path() + "archive/ABC/20230407_1235.xml", "x");
  NameList found;
  {
    Log log("find");
    // A span of 1 covers minutes 12:34 and 12:35, so the 7 files are the six non-.txt files of
    // 12:34 and the .xml of 12:35, listed in the fixed suffix order.
    EXPECT_EQ(7, archive.findFiles(found, "XX", "ABC", 1, utcAt(2023, 4, 7, 12, 34, 0), 1, false, &log));
  }
  const std::vector<std::string> expected = {
      minute + ".trig.ms.zip", minute + ".ms.zip", minute + ".xml.zip",
      minute + ".ms",          minute + ".xml",    minute + ".zip",
      tmp.path() + "archive/ABC/20230407_1235.xml"};
  EXPECT_EQ(expected, asVector(found));
  const std::string text = onlyLogText(tmp);
  EXPECT_NE(std::string::npos, text.find(" *Found " + minute + ".trig.ms.zip\n"));

  NameList none;
  // A negative span is expected to find nothing.
  EXPECT_EQ(0, archive.findFiles(none, "XX", "ABC", 1, utcAt(2023, 4, 7, 12, 34, 0), -1, true, nullptr));
}

TEST(ArchiveFile, FindFilesRetriesFiveTimesThroughTheClock) {
  QuietConsole quiet;
  TempDir tmp;
  BaseDirScope base(tmp.path());
  FakeClock clock;
  clock.setSeconds(1680870840 + 150);  // 2023-04-07 12:36:30: the minute 12:34 may still appear
  ArchiveFile archive;
  archive.setTemplate((tmp.path() + "archive/%S/%Y%M%D_%H%m").c_str());
  NameList found;
  {
    Log log("find");
    // Nothing exists, so with retry on, findFiles makes five attempts with four one-second sleeps
    // between them, logged as tries 0 to 3.
    EXPECT_EQ(0, archive.findFiles(found, "XX", "ABC", 1, utcAt(2023, 4, 7, 12, 34, 0), 0, true, &log));
  }
  EXPECT_EQ(std::vector<int64_t>(4, 1000000), clock.sleeps());
  const std::string text = onlyLogText(tmp);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(std::string::npos, text.find("Nothing found.  Try again (" + std::to_string(i) + ")\n"));
  }
  EXPECT_EQ(std::string::npos, text.find("Try again (4)"));

  clock.clearSleeps();
  // Once the file exists, the first attempt succeeds and no sleep happens.
  writeWholeFile(tmp.path() + "archive/ABC/20230407_1234.ms", "x");
  EXPECT_EQ(1, archive.findFiles(found, "XX", "ABC", 1, utcAt(2023, 4, 7, 12, 34, 0), 0, true, nullptr));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(ArchiveFile, FindFilesRetriesOnlyMinutesWithinFiveMinutesOfNow) {
  QuietConsole quiet;
  TempDir tmp;
  FakeClock clock;
  ArchiveFile archive;
  archive.setTemplate((tmp.path() + "archive/%S/%Y%M%D_%H%m").c_str());
  const int64_t minute = 1680870840;  // 2023-04-07 12:34:00
  struct Row {
    const char* why;
    int64_t now;
    int retries;
  };
  // Retries happen only while the searched minute lies within 300 seconds of the clock on either
  // side: 300 retries, 301 does not.
  const Row rows[] = {
      {"the minute now", minute + 30, 4},
      {"five minutes after it", minute + 300, 4},
      {"five minutes before it", minute - 300, 4},
      {"just over five minutes after it", minute + 301, 0},
      {"an hour after it", minute + 3600, 0},
      {"a day after it", minute + 86400, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    clock.setSeconds(r.now);
    clock.clearSleeps();
    NameList found;
    EXPECT_EQ(0, archive.findFiles(found, "XX", "ABC", 1, utcAt(2023, 4, 7, 12, 34, 0), 0, true, nullptr));
    EXPECT_EQ(static_cast<std::size_t>(r.retries), clock.sleeps().size());
  }
}

TEST(ArchiveFile, FindFilesStepsUtcMinutesWhateverTheLocalZone) {
  ScopedTimeZone london("Europe/London");  // summer time in July: UTC + 1
  TempDir tmp;
  ArchiveFile archive;
  archive.setTemplate((tmp.path() + "archive/%S/%Y%M%D_%H%m").c_str());
  writeWholeFile(tmp.path() + "archive/ABC/20230701_1259.ms", "x");
  writeWholeFile(tmp.path() + "archive/ABC/20230701_1300.ms", "x");
  writeWholeFile(tmp.path() + "archive/ABC/20230701_1400.ms", "x");
  NameList found;
  // The 14:00 file, which is 13:00 in the local zone, must not be found, because the searched
  // minutes are stepped and named in UTC.
  EXPECT_EQ(2, archive.findFiles(found, "XX", "ABC", 1, utcAt(2023, 7, 1, 12, 59, 0), 1, false, nullptr));
  EXPECT_EQ((std::vector<std::string>{tmp.path() + "archive/ABC/20230701_1259.ms",
                                      tmp.path() + "archive/ABC/20230701_1300.ms"}),
            asVector(found));

  archive.setTemplate((tmp.path() + "sec/%S/%Y%M%D_%H%m%s").c_str());
  writeWholeFile(tmp.path() + "sec/ABC/20230701_125958.xml", "x");
  writeWholeFile(tmp.path() + "sec/ABC/20230701_130001.xml", "x");
  NameList seconds;
  // The files two seconds before and one second after 13:00:00 are both found across the hour
  // change, with 2 and 2 passed as the two spans.
  EXPECT_EQ(2, archive.findSecTrigFiles(seconds, "XX", "ABC", 1, utcAt(2023, 7, 1, 13, 0, 0), 2, 2, ".xml", nullptr));
  EXPECT_EQ((std::vector<std::string>{tmp.path() + "sec/ABC/20230701_125958.xml",
                                      tmp.path() + "sec/ABC/20230701_130001.xml"}),
            asVector(seconds));
}

TEST(ArchiveFile, GetFilesSplitsStationAndSerial) {
  TempDir tmp;
  ArchiveFile archive;
  archive.setTemplate((tmp.path() + "archive/%S_%I/%Y%M%D_%H%m").c_str());
  writeWholeFile(tmp.path() + "archive/ABC_01000abc/20230407_1234.ms", "x");
  writeWholeFile(tmp.path() + "archive/DEF_00000000/20230407_1234.ms.zip", "x");
  NameList found;
  EXPECT_EQ(2, archive.getFiles(found, "XX", NameList{"ABC.01000abc", "DEF", "GHI.1"}, utcAt(2023, 4, 7, 12, 34, 0), 0,
                                false, nullptr));
  EXPECT_EQ((std::vector<std::string>{tmp.path() + "archive/ABC_01000abc/20230407_1234.ms",
                                      tmp.path() + "archive/DEF_00000000/20230407_1234.ms.zip"}),
            asVector(found));
}

TEST(ArchiveFile, FindTrigFilesTriesEverySecondWithoutAFormat) {
  QuietConsole quiet;
  TempDir tmp;
  BaseDirScope base(tmp.path());
  ArchiveFile archive;
  // The station's own "%s" is expanded by the seconds pass ("00" here); its
  // "%n" stays literal and must never reach a printf format.
  archive.setTemplate((tmp.path() + "trig/%S/%Y%M%D_%H%m%s_%u_%s").c_str());
  const std::string folder = tmp.path() + "trig/%n00/";
  writeWholeFile(folder + "20230407_123407__07.trig.xml", "x");
  writeWholeFile(folder + "20230407_123442__42.trig.xml", "x");
  writeWholeFile(folder + "20230407_123442__41.trig.xml", "x");  // both places take one second
  NameList found;
  {
    Log log("trig");
    EXPECT_EQ(2, archive.findTrigFiles(found, "XX", "%n%s", 1, utcAt(2023, 4, 7, 12, 34, 0), ".trig.xml", &log));
  }
  EXPECT_EQ((std::vector<std::string>{folder + "20230407_123407__07.trig.xml",
                                      folder + "20230407_123442__42.trig.xml"}),
            asVector(found));
  EXPECT_NE(std::string::npos,
            onlyLogText(tmp).find("FOUND trig file: [" + folder + "20230407_123407__07.trig.xml]=0\n"));

  archive.setTemplate((tmp.path() + "once/%S/%Y%M%D_%H%m%%").c_str());  // no "%s": tried once, '%' literal
  // Both '%' characters are kept literally in the file name.
  writeWholeFile(tmp.path() + "once/ABC/20230407_1234%%.x", "x");
  NameList once;
  // Without %s in the template, there is one attempt and it finds the one file.
  EXPECT_EQ(1, archive.findTrigFiles(once, "XX", "ABC", 1, utcAt(2023, 4, 7, 12, 34, 0), ".x", nullptr));
}

TEST(ArchiveFile, PurgeRootsAreTheFixedFoldersOfAnArchiveOrDataFolder) {
  struct Row {
    const char* templat;
    const char* root;
  };
  // The table expects the root to be the leading fixed folders when the last of them is archive,
  // data or DataArchive, with %U or %USB allowed in front. It is empty when a code comes first or
  // the last fixed folder has another name.
  const Row rows[] = {
      {"archive/%S/%Y", "archive/"},
      {"archive", "archive/"},
      {"data/%S/%Y%M%D_%H%m_%S", "data/"},
      {"%U/lxsuitefiles/DataArchive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S", "%U/lxsuitefiles/DataArchive/"},
      {"/%USB/archive/%S/%Y/%M/%D/%Y%M%D_%H%m_%S", "/%USB/archive/"},
      {"/mnt/usb/archive_%S/%Y", ""},  // the folder beside the archive folders
      {"%Y.ms", ""},
      {"x/y/%S/%Y", ""},
      {"./%S/%Y", ""},
      {"/%S/archive/%Y", ""},
      {"%U/%S/%Y", ""},  // the user folder's own name does not count
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.templat);
    ArchiveFile archive;
    archive.setTemplate(r.templat);
    EXPECT_STREQ(r.root, archive.getPurgeRoot());
  }
}

TEST(ArchiveFile, PurgeRemovesOldFilesBelowTheRootOnly) {
  QuietConsole quiet;
  TempDir tmp;
  const std::string root = tmp.path() + "archive/";
  for (const char* name : {"archive/ABC/old.ms", "archive/ABC/new.ms", "old.ms", "other/old.ms"}) {
    writeWholeFile(tmp.path() + name, "x");
  }
  // Three days old, against a one-day retention set below.
  setFileAge((tmp.path() + "archive/ABC/old.ms").c_str(), 3 * 86400);
  setFileAge((tmp.path() + "old.ms").c_str(), 3 * 86400);
  setFileAge((tmp.path() + "other/old.ms").c_str(), 3 * 86400);

  ArchiveFile archive;
  archive.setTemplate((root + "%S/%Y%M%D_%H%m").c_str());
  EXPECT_FALSE(archive.purgeOld());  // no retention, no purge
  archive.setKeepDays(1);
  // With one day kept, the old file below the root goes and both old files outside it stay.
  EXPECT_TRUE(archive.purgeOld());
  EXPECT_FALSE(tmp.exists("archive/ABC/old.ms"));
  EXPECT_TRUE(tmp.exists("archive/ABC/new.ms"));
  EXPECT_TRUE(tmp.exists("old.ms"));
  EXPECT_TRUE(tmp.exists("other/old.ms"));
  // The root folder itself survives the purge.
  EXPECT_TRUE(tmp.exists("archive"));

  // A root that is the base folder or lies above it is refused.
  for (const std::string& base : {root, root + "hub/"}) {
    SCOPED_TRACE(base);
    makeDirs(base.c_str(), true);
    // With the base folder at the root, or inside it at root/hub, the purge is refused and the old
    // file stays.
    BaseDirScope scope(base);
    writeWholeFile(root + "ABC/old2.ms", "x");
    setFileAge((root + "ABC/old2.ms").c_str(), 3 * 86400);
    EXPECT_FALSE(archive.purgeOld());
    EXPECT_TRUE(tmp.exists("archive/ABC/old2.ms"));
  }
  // "x_%S" has no archive or data folder, so the purge root is empty and purgeOld prints why it
  // refused.
  ArchiveFile beside;
  beside.setTemplate((tmp.path() + "x_%S/%Y%M%D_%H%m").c_str());
  beside.setKeepDays(1);
  PrintCapture capture(1);
  EXPECT_FALSE(beside.purgeOld());
  EXPECT_NE(std::string::npos, capture.text().find("ArchiveFile.purgeOld(), no purge"));
  EXPECT_TRUE(tmp.exists("old.ms"));
}

TEST(ArchiveFile, ATemplateWithAParentElementIsRefused) {
  struct Row {
    const char* templat;
    bool taken;
  };
  // Only an element that is exactly "..", with '\\' counted as a separator too, refuses a
  // template; "..%S", "%S..", "..." and a leading "./" are accepted.
  const Row rows[] = {
      {"archive/../../victim2/%S/%Y%M%D_%H%m_%S", false},
      {"../archive", false},  // the default tail would follow
      {"archive/%S/..", false},
      {"archive\\..\\other/%S/%Y", false},
      {"..", false},
      {"archive/..%S/%Y", true},  // an element that only begins with ".."
      {"archive/%S../%Y", true},
      {"archive/.../%S/%Y", true},
      {"./archive/%S/%Y", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.templat);
    ArchiveFile archive;
    archive.setTemplate("archive/%S/%Y");  // a refusal also drops what was there
    archive.setKeepDays(1);
    EXPECT_EQ(r.taken, archive.setTemplate(r.templat));
    EXPECT_EQ(r.taken, archive.isEnabled());
    EXPECT_EQ(r.taken, ArchiveFile::isSafeTemplate(r.templat));
    if (!r.taken) {
      EXPECT_STREQ("", archive.getTemplate());
      EXPECT_STREQ("", archive.getPurgeRoot());
      EXPECT_FALSE(archive.purgeOld());
      // setTemplateIfGiven refuses the same text and returns false.
      EXPECT_FALSE(archive.setTemplateIfGiven(r.templat));
    }
  }
}

// An archive root that also holds what the operator keeps there: only old
// files of the archive's own endings go, and the folders that leaves empty.
TEST(ArchiveFile, ThePurgeRemovesOnlyOldArchiveFilesAndTheFoldersItEmpties) {
  QuietConsole quiet;
  enum Kind { kFile, kFolder, kLink };
  struct Row {
    const char* path;  // below the temporary folder
    Kind kind;
    bool old;
    bool kept;
  };
  // Old .ms, .ms.zip, .station.xml and .ss files go, while names ending .txt stay. The folder
  // starting ".minute." is left alone, and an empty folder goes only when it is old.
  const Row rows[] = {
      {"archive/STA/2023/04/07/12/20230407_1234_STA.ms.zip", kFile, true, false},
      {"archive/STA/2023/04/07/12/20230407_1235_STA.ms", kFile, true, false},
      {"archive/STA/2023/04/07/12/20230407_1234_STA.station.xml", kFile, true, false},
      {"archive/STA/2023/04/07/12/20230407_1234_STA.ss", kFile, true, false},
      {"archive/STA/2023/04/07/12", kFolder, true, false},   // emptied: goes
      {"archive/STA/2023/04/07", kFolder, true, false},
      {"archive/STA/2024/01/01/00/20240101_0000_STA.ms", kFile, false, true},  // too young
      {"archive/STA/2024/01/01/00/20240101_0001_STA.ms.backfill.txt", kFile, true, true},
      {"archive/calibration.txt", kFile, true, true},  // the operator's own
      {"archive/notes/field-notes.txt", kFile, true, true},
      {"archive/notes", kFolder, true, true},  // still holds a note
      {"archive/notes/old.ms", kLink, true, true},  // a link is neither followed nor removed
      {"outside/target.ms", kFile, true, true},
      {"archive/.minute.abc123/m/20230407_1234_STA.ms", kFile, true, true},  // the zip worker's
      {"archive/STA/empty-old", kFolder, true, false},
      {"archive/STA/empty-new", kFolder, false, true},  // may be about to get its first file
  };
  TempDir tmp;
  for (const Row& r : rows) {
    if (r.kind == kFile) writeWholeFile(tmp.path() + r.path, "x");
    if (r.kind == kFolder) makeDirs((tmp.path() + r.path).c_str(), true);
  }
  for (const Row& r : rows) {
    // The links are made once the target file exists, so each one points at a real file.
    if (r.kind == kLink) makeLink(tmp.path() + "outside/target.ms", tmp.path() + r.path);
  }
  // Files first, then folders from the deepest: making a file touches its folder.
  for (const Kind kind : {kFile, kFolder}) {
    for (auto r = std::rbegin(rows); r != std::rend(rows); ++r) {
      if (r->kind == kind && r->old) setFileAge((tmp.path() + r->path).c_str(), 3 * 86400);
    }
  }

  ArchiveFile archive;
  archive.setTemplate((tmp.path() + "archive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S").c_str());
  archive.setKeepDays(1);
  ASSERT_TRUE(archive.purgeOld());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.kept, entryExists(tmp.path() + r.path));
  }
  // The root folder is kept even when the purge empties part of it.
  EXPECT_TRUE(tmp.exists("archive"));

  // A histogram table archive takes only its ".csv" files.
  for (const char* name : {"tables/archive/STA/2023/0407.csv", "tables/archive/STA/2023/0407.ms"}) {
    writeWholeFile(tmp.path() + name, "x");
    setFileAge((tmp.path() + name).c_str(), 3 * 86400);
  }
  ArchiveFile tables;
  tables.setTemplate((tmp.path() + "tables/archive/%S/%Y/%M%D").c_str());
  // kFileTypeCsv makes ".csv" the purged ending, so the old .ms in the table archive stays.
  tables.setFileType(kFileTypeCsv);
  tables.setKeepDays(1);
  EXPECT_TRUE(tables.purgeOld());
  EXPECT_FALSE(tmp.exists("tables/archive/STA/2023/0407.csv"));
  EXPECT_TRUE(tmp.exists("tables/archive/STA/2023/0407.ms"));
}

TEST(ArchiveFile, KeepDaysAreCountedInSixtyFourBitsAndClamped) {
  struct Row {
    int days;
    int seconds;
  };
  // Days times 86400 is computed in 64 bits and capped at INT_MAX: 24855 days is 2147472000
  // seconds, 24856 would be 2147558400 and is capped, and 49711 would wrap a 32-bit product to
  // 63104. Zero and negative days give 0.
  const Row rows[] = {
      {0, 0}, {-5, 0}, {1, 86400}, {24855, 2147472000}, {24856, INT_MAX}, {49711, INT_MAX}, {INT_MAX, INT_MAX},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.days);
    ArchiveFile archive;
    archive.setKeepDays(r.days);
    EXPECT_EQ(r.seconds, archive.getKeepSeconds());
  }
}

TEST(ArchiveFile, XmlFormatNames) {
  struct Row {
    const char* name;
    bool xml;
    const char* lowered;
  };
  // isXmlFormat lowers the name in place, and the table expects true for names holding "xml" once
  // lowered.
  const Row rows[] = {
      {"MiniSEED", false, "miniseed"}, {"XML", true, "xml"},           {"xms", false, "xms"},
      {"", false, ""},                 {"SeedXml", true, "seedxml"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    char name[20];
    copyCut(name, r.name);
    EXPECT_EQ(r.xml, isXmlFormat(name));
    EXPECT_STREQ(r.lowered, name);
  }
  // archiveExtensions is indexed by file type.
  EXPECT_STREQ(".ms", archiveExtensions[kFileTypeMs]);
  EXPECT_STREQ(".csv", archiveExtensions[kFileTypeCsv]);
}

TEST(ArchiveFile, DownloadFileIsOwned) {
  TempDir tmp;
  ArchiveFile archive;
  // Closing when no file is open returns false.
  EXPECT_FALSE(archive.closeDownloadFile());
  const std::string path = tmp.path() + "a.ms";
  // The archive takes the open FILE* together with its path and holds both until closed.
  archive.setDownloadFile(path.c_str(), std::fopen(path.c_str(), "ab"));
  ASSERT_NE(nullptr, archive.getDownloadFile());
  EXPECT_EQ(path, archive.getDownloadPath());
  std::fputs("abc", archive.getDownloadFile());
  // Once closed, the three bytes written through the archive's handle are in the file when it is
  // read back.
  EXPECT_TRUE(archive.closeDownloadFile());
  EXPECT_EQ(nullptr, archive.getDownloadFile());
  EXPECT_EQ("abc", readWholeFile(path));
  archive.setDownloadFile(path.c_str(), std::fopen(path.c_str(), "ab"));  // the destructor closes it
}
