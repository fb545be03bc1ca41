#include "shared/files.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "shared/folders.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/FileSizeLimitScope.h"
#include "support/TempDir.h"
#include "support/WorkingDirScope.h"
#include "support/files.h"
#include "support/plantedEntries.h"
#include "support/waitFor.h"

namespace {

std::string repeatPattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 512) & 0xff);
  return s;
}

}  // namespace

TEST(MakeDirs, CreatesParentsButNeverShortFirstElements) {
  struct Row {
    const char* why;
    const char* path;
    bool isDir;
    int result;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  };
  const Row rows[] = {
      {"a file path creates its folders", "data/logs/x.txt", false, 0, {"data", "data/logs"},
       {"data/logs/x.txt"}},
      {"a folder path creates the last element too", "data/logs/x.txt", true, 0,
       {"data", "data/logs", "data/logs/x.txt"}, {}},
      {"one trailing slash is dropped", "tree/sub/", true, 0, {"tree", "tree/sub"}, {}},
      {"a two-character first element is never made", "ab/cd", true, -1, {}, {"ab", "ab/cd"}},
      {"a bare file name creates nothing", "x.txt", false, 0, {}, {"x.txt"}},
      {"an existing folder reports -1", "keep/", true, -1, {"keep"}, {}},
      {"an empty path does nothing", "", true, 0, {}, {}},
      {"a trailing slash with isDir false names a folder", "made/here/", false, 0,
       {"made", "made/here"}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir tmp;
    WorkingDirScope here(tmp.path());
    ASSERT_TRUE(here.ok());
    makeFolder("keep");
    EXPECT_EQ(r.result, makeDirs(r.path, r.isDir));
    for (const char* p : r.present) EXPECT_TRUE(isDirectory(p)) << p;
    for (const char* p : r.absent) EXPECT_FALSE(entryExists(p)) << p;
  }
}

TEST(FileStatus, TimesSizesAndTypes) {
  TempDir tmp;
  tmp.write("f.bin", std::string(1234, 'x'));
  tmp.write("empty", "");
  const std::string f = tmp.file("f.bin");
  const std::string missing = tmp.file("missing");

  EXPECT_EQ(1234, fileSize(f.c_str()));
  EXPECT_EQ(0, fileSize(tmp.file("empty").c_str()));
  EXPECT_EQ(-1, fileSize(missing.c_str()));

  struct TypeRow {
    std::string path;
    bool regular;
    bool folder;
  };
  makeLink(f, tmp.file("link"));
  const TypeRow types[] = {
      {f, true, false}, {tmp.path(), false, true}, {missing, false, false},
      {tmp.file("link"), false, false},  // the entry itself: a link is no file of ours
  };
  for (const TypeRow& r : types) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.regular, isRegularFile(r.path.c_str()));
    EXPECT_EQ(r.folder, isDirectory(r.path.c_str()));
  }

  EXPECT_TRUE(setFileTime(f.c_str(), 1600000000));
  EXPECT_EQ(1600000000, fileMtime(f.c_str()));
  EXPECT_EQ(0, fileMtime(missing.c_str()));
  EXPECT_FALSE(setFileTime(missing.c_str(), 1600000000));

  // The status-change time is the real now and cannot be set, so the ages
  // are taken with the clock set relative to it.
  struct stat st;
  ASSERT_EQ(0, stat(f.c_str(), &st));
  FakeClock clock(static_cast<int64_t>(st.st_ctime + 50) * 1000000);
  EXPECT_EQ(50, fileAgeSeconds(f.c_str()));
  EXPECT_EQ(st.st_ctime + 50, fileAgeSeconds(missing.c_str()));

  EXPECT_TRUE(setFileAge(f.c_str(), 3600));
  EXPECT_EQ(st.st_ctime + 50 - 3600, fileMtime(f.c_str()));
}

TEST(OpenForWrite, AppendsOrTruncatesAndNewFilesIgnoreTheUmask) {
  TempDir tmp;
  ScopedUmask mask(077);
  const std::string path = tmp.file("out.txt");

  FILE* f = fopenForWrite(path.c_str(), true);
  ASSERT_NE(nullptr, f);
  std::fputs("one\n", f);
  std::fclose(f);
  EXPECT_EQ(0666u, entryModeOf(path));

  f = fopenForWrite(path.c_str(), true);
  ASSERT_NE(nullptr, f);
  std::fputs("two\n", f);
  std::fclose(f);
  EXPECT_EQ("one\ntwo\n", tmp.read("out.txt"));

  // An existing file keeps the mode its owner gave it.
  ASSERT_EQ(0, chmod(path.c_str(), 0640));
  const int fd = openForWrite(path.c_str(), false);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(5, write(fd, "three", 5));
  close(fd);
  EXPECT_EQ("three", tmp.read("out.txt"));
  EXPECT_EQ(0640u, entryModeOf(path));

  errno = 0;
  EXPECT_EQ(nullptr, fopenForWrite(tmp.file("no/such/folder/x").c_str(), false));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, openForWrite(tmp.file("no/such/folder/x").c_str(), true));
}

// The hub writes as root into folders every user may write to: a link
// planted at a name it will use must not lead the write anywhere.
TEST(OpenForWrite, NeverWritesThroughALink) {
  TempDir tmp;
  struct Row {
    const char* why;
    bool append;
    bool stream;
  };
  const Row rows[] = {
      {"append, descriptor", true, false},
      {"truncate, descriptor", false, false},
      {"append, stream", true, true},
      {"truncate, stream", false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    tmp.write("outside/victim", "precious");
    const std::string link = tmp.file("planted.pkt");
    std::remove(link.c_str());
    makeLink(tmp.file("outside/victim"), link);
    errno = 0;
    if (r.stream) {
      EXPECT_EQ(nullptr, fopenForWrite(link.c_str(), r.append));
    } else {
      EXPECT_EQ(-1, openForWrite(link.c_str(), r.append));
    }
    EXPECT_EQ(ELOOP, errno);
    EXPECT_EQ("precious", tmp.read("outside/victim"));
  }
}

// A file at the name that the hub did not make (a hard link another user
// placed to a group file it may write, or a file of its own) is neither
// appended to, emptied, nor given another mode or times: the open is
// refused with EPERM and says why.
TEST(OpenForWrite, AFileNotTheHubsOwnIsRefusedAndKeepsItsModeAndBytes) {
  struct Row {
    const char* why;
    bool hardLink;  // else a file of kOtherUid at the name
    bool append;
    const char* said;
  };
  const Row rows[] = {
      {"a hard link, append", true, true, "a file with 2 links, not the hub's"},
      {"a hard link, from empty", true, false, "a file with 2 links, not the hub's"},
      {"another user's file, append", false, true, "a file of uid 65534, not the hub's"},
      {"another user's file, from empty", false, false, "a file of uid 65534, not the hub's"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir tmp;
    const std::string name = tmp.file("2026.ms");
    const std::string target = r.hardLink ? tmp.file("outside/group") : name;
    if (r.hardLink) makeFolder(tmp.file("outside"));
    writeWholeFile(target, "the group's bytes");
    ASSERT_EQ(0, chmod(target.c_str(), 0660));
    if (r.hardLink) {
      ASSERT_EQ(0, link(target.c_str(), name.c_str()));
    } else {
      ASSERT_EQ(0, chown(name.c_str(), kOtherUid, kOtherUid));
    }
    ASSERT_TRUE(setFileTime(target.c_str(), 1600000000) || r.hardLink);
    const time_t before = mtimeOf(target);
    errno = 0;
    EXPECT_EQ(-1, openForWrite(name.c_str(), r.append));
    const int err = errno;
    EXPECT_EQ(EPERM, err);
    EXPECT_TRUE(isRefusedEntry(err));
    EXPECT_STREQ(r.said, openErrorText(err));
    EXPECT_EQ(nullptr, fopenForWrite(name.c_str(), r.append));
    EXPECT_EQ(r.hardLink, !setFileTime(name.c_str(), 1700000000)) << "a hard link keeps the file's times";
    if (r.hardLink) {
      EXPECT_EQ(before, mtimeOf(target));
    }
    EXPECT_EQ("the group's bytes", readWholeFile(target));
    EXPECT_EQ(0660u, modeOf(target));
  }
  // The refusal's text belongs to this thread's latest open: after one that
  // succeeded, an EPERM is only that.
  TempDir tmp;
  const int fd = openForWrite(tmp.file("new.ms").c_str(), true);
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_FALSE(isRefusedEntry(EPERM));
  EXPECT_STREQ(std::strerror(EPERM), openErrorText(EPERM));
}

// A FIFO planted at the name has no reader: the open fails at once instead
// of holding the writer's thread.
TEST(OpenForWrite, APlantedFifoDoesNotHold) {
  TempDir tmp;
  const std::string fifo = tmp.file("planted.pkt");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  std::atomic<bool> done{false};
  FILE* opened = nullptr;
  std::thread writer([&] {
    opened = fopenForWrite(fifo.c_str(), false);
    done = true;
  });
  const bool returned = waitFor([&] { return done.load(); });
  if (!returned) {
    // Release the held open so the thread can be joined.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    waitFor([&] { return done.load(); });
    if (reader >= 0) close(reader);
  }
  writer.join();
  if (opened != nullptr) std::fclose(opened);
  EXPECT_TRUE(returned);
  EXPECT_EQ(nullptr, opened);
}

TEST(CopyFile, CopiesBlocksAndCutsVeryLongFiles) {
  TempDir tmp;
  ScopedUmask mask(077);
  struct Row {
    const char* why;
    std::size_t size;
    std::size_t copied;
  };
  const Row rows[] = {
      {"empty", 0, 0},
      {"one partial block", 100, 100},
      {"several blocks", 512 * 3 + 1, 512 * 3 + 1},
      {"cut after 30001 blocks", 30001 * 512 + 700, 30001 * 512},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const std::string content = repeatPattern(r.size);
    tmp.write("src.bin", content);
    const std::string dst = tmp.file("dst.bin");
    EXPECT_TRUE(copyFile(tmp.file("src.bin").c_str(), dst.c_str()));
    EXPECT_EQ(content.substr(0, r.copied), tmp.read("dst.bin"));
    EXPECT_EQ(0666u, entryModeOf(dst));
    std::remove(dst.c_str());
  }
}

TEST(CopyFile, FailuresReturnFalse) {
  TempDir tmp;
  tmp.write("src.bin", repeatPattern(5000));
  const std::string src = tmp.file("src.bin");
  EXPECT_FALSE(copyFile(tmp.file("missing").c_str(), tmp.file("dst").c_str()));
  EXPECT_FALSE(tmp.exists("dst"));
  EXPECT_FALSE(copyFile(src.c_str(), tmp.file("no/such/folder/dst").c_str()));

  // A device is no file of ours: refused before a byte goes out.
  {
    PrintCapture capture(1);
    EXPECT_FALSE(copyFile(src.c_str(), "/dev/full"));
    EXPECT_EQ("copyFile(), /dev/full: not a regular file, left alone\n", capture.text());
  }
  // An ordinary file that takes no more bytes: the write error must show,
  // and no half copy stays.
  PrintCapture capture(1);
  {
    FileSizeLimitScope limit(1000);
    EXPECT_FALSE(copyFile(src.c_str(), tmp.file("cut").c_str()));
  }
  EXPECT_EQ("Can't write to " + tmp.file("cut") + "\n", capture.text());
  EXPECT_FALSE(tmp.exists("cut"));
}

TEST(ReadFile, WholeFilesEmptyAndMissing) {
  TempDir tmp;
  const std::string content = repeatPattern(3000);
  tmp.write("f.bin", content);
  tmp.write("empty", "");
  long size = 99;
  char* data = readFile(tmp.file("f.bin").c_str(), &size);
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(3000, size);
  EXPECT_EQ(content, std::string(data, static_cast<std::size_t>(size)));
  EXPECT_EQ('\0', data[size]);
  std::free(data);

  struct Row {
    std::string path;
    long size;
  };
  const Row rows[] = {{tmp.file("empty"), 0}, {tmp.file("missing"), -1}, {"", -1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    size = 99;
    EXPECT_EQ(nullptr, readFile(r.path.c_str(), &size));
    EXPECT_EQ(r.size, size);
  }
  size = 99;
  EXPECT_EQ(nullptr, readFile(nullptr, &size));
  EXPECT_EQ(-1, size);
}

TEST(ReadFile, GivesWhatWasReadWhenTheFileHoldsLessThanItsSize) {
  // A kernel attribute file claims a size of a whole page but holds a few
  // bytes, as a file truncated while it is read would.
  const char* path = "/sys/devices/system/cpu/online";
  struct stat st;
  if (stat(path, &st) != 0 || st.st_size <= 16) GTEST_SKIP() << "no attribute file here";
  long size = 0;
  char* data = readFile(path, &size);
  ASSERT_NE(nullptr, data);
  EXPECT_LT(size, st.st_size);
  EXPECT_EQ(static_cast<std::size_t>(size), std::strlen(data));
  EXPECT_EQ('\n', data[size - 1]);
  std::free(data);
}

TEST(LineReaders, ReadLineFromFile) {
  TempDir tmp;
  const std::string longLine(1500, 'L');
  tmp.write("lines.txt", "\r\n\nab\tcd\t" + longLine + "\nlast");
  FILE* f = std::fopen(tmp.file("lines.txt").c_str(), "rb");
  ASSERT_NE(nullptr, f);
  const std::vector<std::string> expected = {"ab", "cd", std::string(1000, 'L'),
                                             std::string(500, 'L'), "last"};
  for (const std::string& e : expected) {
    char* line = readLine(f);
    ASSERT_NE(nullptr, line);
    EXPECT_EQ(e, line);
    std::free(line);
  }
  EXPECT_EQ(nullptr, readLine(f));
  std::fclose(f);
}

TEST(LineReaders, ReadLineFromBuffer) {
  const char text[] = "ab\r\ncd";
  struct Step {
    const char* line;  // null: none
    int pos;
  };
  const Step steps[] = {{"ab", 3}, {"cd", -1}, {nullptr, -1}};
  int pos = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.pos);
    char* line = readLineFromBuffer(text, 6, &pos);
    if (s.line == nullptr) {
      EXPECT_EQ(nullptr, line);
    } else {
      ASSERT_NE(nullptr, line);
      EXPECT_STREQ(s.line, line);
    }
    EXPECT_EQ(s.pos, pos);
    std::free(line);
  }

  // Only len bytes are looked at, even without a terminator.
  const char unterminated[3] = {'x', 'y', 'z'};
  pos = 1;
  char* line = readLineFromBuffer(unterminated, 3, &pos);
  ASSERT_NE(nullptr, line);
  EXPECT_STREQ("yz", line);
  EXPECT_EQ(-1, pos);
  std::free(line);

  pos = 0;
  EXPECT_EQ(nullptr, readLineFromBuffer(nullptr, 3, &pos));
  EXPECT_EQ(nullptr, readLineFromBuffer(text, 0, &pos));
  pos = 6;
  EXPECT_EQ(nullptr, readLineFromBuffer(text, 6, &pos));

  const std::string big = std::string(1200, 'q') + "\n";
  pos = 0;
  line = readLineFromBuffer(big.data(), static_cast<int>(big.size()), &pos);
  ASSERT_NE(nullptr, line);
  EXPECT_EQ(1000u, std::strlen(line));
  EXPECT_EQ(1000, pos);
  std::free(line);
}

TEST(ClearPtrList, StopsAtTheFirstNull) {
  std::list<char*> list;
  list.push_back(static_cast<char*>(std::malloc(10)));
  list.push_back(nullptr);
  list.push_back(static_cast<char*>(std::malloc(10)));
  clearPtrList(list);
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ(nullptr, list.front());
  list.pop_front();
  clearPtrList(list);
  EXPECT_TRUE(list.empty());  // the rest is freed: the leak checker would say otherwise
}

// A folder opens as a stream here; it is no file of 2^63 bytes.
TEST(FileStatus, AFolderIsNotAFile) {
  TempDir tmp;
  tmp.write("d/f", "x");
  long size = 7;
  EXPECT_EQ(nullptr, readFile(tmp.file("d").c_str(), &size));
  EXPECT_EQ(-1, size);
  EXPECT_EQ(-1, fileSize(tmp.file("d").c_str()));
}

// Opening the target empties it: a copy onto the source itself, by its own
// name or another one, is refused and leaves the file whole.
TEST(CopyFile, OntoItselfIsRefused) {
  TempDir tmp;
  QuietConsole quiet;
  tmp.write("a.ms", "precious");
  ASSERT_EQ(0, plantLink(tmp.file("a.ms").c_str(), tmp.file("link.ms").c_str()));
  ASSERT_EQ(0, link(tmp.file("a.ms").c_str(), tmp.file("hard.ms").c_str()));
  for (const char* target : {"a.ms", "link.ms", "hard.ms"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(copyFile(tmp.file("a.ms").c_str(), tmp.file(target).c_str()));
    EXPECT_EQ("precious", tmp.read("a.ms"));
  }
  EXPECT_TRUE(copyFile(tmp.file("a.ms").c_str(), tmp.file("b.ms").c_str()));
  EXPECT_EQ("precious", tmp.read("b.ms"));
}

// The one open rule over every kind of entry another user may plant at a
// name the hub uses: nothing is written or read through it, nothing waits
// on it, and the entry stays as it was.
TEST(OpenRule, PlantedEntriesAreRefusedAndLeftAlone) {
  struct Opener {
    const char* why;
    std::function<int(const char*)> open;  // a descriptor, or -1 with errno
  };
  const Opener openers[] = {
      {"openForWrite, append", [](const char* p) { return openForWrite(p, true); }},
      {"openForWrite, from empty", [](const char* p) { return openForWrite(p, false); }},
      {"openForRead", [](const char* p) { return openForRead(p); }},
      {"fopenForRead", [](const char* p) {
         FILE* f = fopenForRead(p);
         if (f == nullptr) return -1;
         const int fd = dup(fileno(f));
         std::fclose(f);
         return fd;
       }},
  };
  for (const PlantRow& plant : kPlantRows) {
    for (const Opener& opener : openers) {
      SCOPED_TRACE(std::string(plant.why) + ", " + opener.why);
      TempDir tmp;
      const PlantedEntry entry(tmp, plant.kind, tmp.file("name"));
      int fd = 0;
      int err = 0;
      returnsWithin([&] {
        fd = opener.open(entry.path().c_str());
        err = errno;
      }, entry.path());
      if (fd >= 0) close(fd);
      EXPECT_EQ(-1, fd);
      EXPECT_TRUE(isRefusedEntry(err)) << std::strerror(err);
      entry.expectLeftAlone();
    }
  }
}

TEST(OpenRule, TheRefusalSaysWhatWasThere) {
  EXPECT_STREQ("a link, not followed", openErrorText(ELOOP));
  EXPECT_STREQ("not a regular file", openErrorText(EISDIR));
  EXPECT_STREQ("not a regular file", openErrorText(ENXIO));
  EXPECT_STREQ(std::strerror(ENOENT), openErrorText(ENOENT));
  EXPECT_FALSE(isRefusedEntry(ENOENT));
}

// The readers built on the rule take a planted entry for a missing file;
// copyFile says so in one line, whichever end it is planted at.
TEST(OpenRule, ReadersAndCopiesTakeAPlantedEntryForNoFile) {
  for (const PlantRow& plant : kPlantRows) {
    SCOPED_TRACE(plant.why);
    TempDir tmp;
    tmp.write("mine", "the hub's text");
    const PlantedEntry entry(tmp, plant.kind, tmp.file("name"));
    long size = 7;
    char* data = nullptr;
    long measured = 0;
    bool copiedFrom = true;
    bool copiedTo = true;
    PrintCapture capture(1);
    returnsWithin([&] {
      data = readFile(entry.path().c_str(), &size);
      measured = fileSize(entry.path().c_str());
      copiedFrom = copyFile(entry.path().c_str(), tmp.file("copy").c_str());
      copiedTo = copyFile(tmp.file("mine").c_str(), entry.path().c_str());
    }, entry.path());
    const std::string text = capture.text();  // taken once: the capture ends there
    const std::vector<std::string> lines = splitLines(text);
    std::free(data);
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(-1, size);
    EXPECT_EQ(-1, measured);
    EXPECT_FALSE(copiedFrom);
    EXPECT_FALSE(copiedTo);
    EXPECT_FALSE(tmp.exists("copy"));
    EXPECT_EQ(2, linesMentioning(lines, entry.path() + ": ")) << text;
    entry.expectLeftAlone();
  }
}

// A link's own times are set: what it points to keeps its times.
TEST(OpenRule, SettingTimesNeverFollowsALink) {
  TempDir tmp;
  const PlantedEntry entry(tmp, Plant::kLinkToFile, tmp.file("name"));
  const time_t before = mtimeOf(tmp.file("outside/target"));
  EXPECT_TRUE(setFileTime(entry.path().c_str(), 1600000000));
  EXPECT_EQ(before, mtimeOf(tmp.file("outside/target")));
  entry.expectLeftAlone();
}
