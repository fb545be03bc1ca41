#include "shared/zipFiles.h"

#include <dirent.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/printing.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/WorkFolderTest.h"
#include "support/files.h"
#include "support/plantedEntries.h"
#include "support/victimTree.h"
#include "support/waitFor.h"
#include "support/zipArchives.h"

namespace {

using Members = ZipMembers;

// Every member of a zip with its content, read with libzip directly.
Members readZip(const std::string& path) {
  Members members;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) {
    ADD_FAILURE() << path << " is no zip: libzip error " << error;
    return members;
  }
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    EXPECT_EQ(static_cast<zip_int64_t>(st.size), zip_fread(f, content.data(), st.size));
    zip_fclose(f);
    members.emplace_back(st.name, content);
  }
  zip_discard(archive);
  return members;
}

// A clock that runs a hook at each pause, to act while a zip is being made.
class HookClock : public FakeClock {
 public:
  std::function<void()> onSleep;
  void sleepMicros(int64_t micros) override {
    FakeClock::sleepMicros(micros);
    if (onSleep) onSleep();
  }
};

class ZipFilesTest : public WorkFolderTest {
 protected:
  bool zip(const std::string& zipPath, const std::vector<std::string>& inputs) {
    auto slots = std::make_unique<char[][kZipNameSize]>(inputs.size() + 1);
    for (std::size_t i = 0; i < inputs.size(); ++i) copyCut(slots[i], inputs[i].c_str());
    return zipFiles(zipPath.c_str(), slots.get(), static_cast<int>(inputs.size()));
  }

  HookClock clock;
};

TEST_F(ZipFilesTest, MembersFollowTheInputOrderUnderTheirLastPathElement) {
  tmp.write("a/2023-04-07 1432 00 STA.ms", "minute data");
  tmp.write("x/station.xml", "<xml/>");
  const std::string zipPath = tmp.file("out.zip");

  ASSERT_TRUE(zip(zipPath, {tmp.file("a/2023-04-07 1432 00 STA.ms"), tmp.file("x/station.xml")}));

  const Members expected = {{"2023-04-07 1432 00 STA.ms", "minute data"}, {"station.xml", "<xml/>"}};
  EXPECT_EQ(expected, readZip(zipPath));
  struct stat st;
  ASSERT_EQ(0, stat(zipPath.c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777u);
  // Each added file is followed by a 200 ms pause.
  EXPECT_EQ((std::vector<int64_t>{200000, 200000}), clock.sleeps());
}

TEST_F(ZipFilesTest, MembersAreDeflated) {
  tmp.write("big.ms", std::string(20000, 'a'));
  const std::string zipPath = tmp.file("out.zip");
  ASSERT_TRUE(zip(zipPath, {tmp.file("big.ms")}));

  int error = 0;
  zip_t* archive = zip_open(zipPath.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(nullptr, archive);
  zip_stat_t st;
  ASSERT_EQ(0, zip_stat_index(archive, 0, 0, &st));
  EXPECT_EQ(ZIP_CM_DEFLATE, st.comp_method);
  EXPECT_LT(st.comp_size, 1000u);
  zip_discard(archive);
}

TEST_F(ZipFilesTest, ZipInputsContributeTheirMembers) {
  writeZip(tmp.file("in/2023-04-07 1432 00 STA.ms.zip"), {{"b.ms", "bbb"}, {"folder/", ""}, {"trig.xml", "ttt"}});
  tmp.write("d.txt", "ddd");
  tmp.write("other/b.ms", "later b");
  const std::string zipPath = tmp.file("out.zip");

  ASSERT_TRUE(zip(zipPath, {tmp.file("in/2023-04-07 1432 00 STA.ms.zip"), tmp.file("d.txt"),
                            tmp.file("other/b.ms")}));

  // The zip's own b.ms came first, so the plain file of that name is left out.
  const Members expected = {{"b.ms", "bbb"}, {"trig.xml", "ttt"}, {"d.txt", "ddd"}};
  EXPECT_EQ(expected, readZip(zipPath));
}

TEST_F(ZipFilesTest, NamingRulesDecideWhatIsStored) {
  tmp.write("one/dup.ms", "first");
  tmp.write("two/dup.ms", "second");
  tmp.write("ab", "two characters");
  tmp.write("abc", "three characters");
  tmp.write("fake.zip", "not a zip at all");
  tmp.write("empty.zip", "");
  const std::string zipPath = tmp.file("out.zip");

  EXPECT_TRUE(zip(zipPath, {tmp.file("one/dup.ms"), tmp.file("two/dup.ms"), tmp.file("ab"),
                            tmp.file("abc"), tmp.file("missing.ms"), tmp.file("fake.zip"),
                            tmp.file("empty.zip"), ""}));

  const Members expected = {{"dup.ms", "first"},
                            {"abc", "three characters"},
                            {"fake.zip", "not a zip at all"},
                            {"empty.zip", ""}};
  EXPECT_EQ(expected, readZip(zipPath));
}

TEST_F(ZipFilesTest, NothingToStoreGivesAnEmptyArchive) {
  struct Row {
    const char* why;
    std::vector<std::string> inputs;
  };
  const Row rows[] = {
      {"no names", {}},
      {"only missing files", {tmp.file("gone.ms"), tmp.file("also/gone.xml")}},
      {"only short names", {tmp.file("ab")}},
  };
  tmp.write("ab", "x");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const std::string zipPath = tmp.file("empty.zip");
    tmp.write("empty.zip", "an older zip");
    ASSERT_TRUE(zip(zipPath, r.inputs));
    EXPECT_EQ(22u, readWholeFile(zipPath).size());
    EXPECT_TRUE(readZip(zipPath).empty());
    struct stat st;
    ASSERT_EQ(0, stat(zipPath.c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 0777u);
  }
}

TEST_F(ZipFilesTest, FailuresAreReported) {
  tmp.write("good.ms", "good");

  // The target cannot be created: nothing is made.
  EXPECT_FALSE(zip(tmp.file("no/such/folder/out.zip"), {tmp.file("good.ms")}));
  EXPECT_FALSE(tmp.exists("no/such/folder/out.zip"));

  // An input that exists but cannot be read (a folder): false, the rest is kept.
  tmp.write("folder.ms/inside", "x");
  EXPECT_FALSE(zip(tmp.file("a.zip"), {tmp.file("folder.ms"), tmp.file("good.ms")}));
  EXPECT_EQ((Members{{"good.ms", "good"}}), readZip(tmp.file("a.zip")));

  // An input zip with a broken member: false, its sound members are kept.
  writeZip(tmp.file("broken.zip"), {{"ok.ms", "fine bytes"}, {"bad.ms", "PAYLOAD-TO-BREAK"}}, true);
  std::string bytes = readWholeFile(tmp.file("broken.zip"));
  const std::size_t at = bytes.find("PAYLOAD-TO-BREAK");
  ASSERT_NE(std::string::npos, at);
  bytes[at] = 'X';  // the CRC no longer matches
  writeWholeFile(tmp.file("broken.zip"), bytes);
  EXPECT_FALSE(zip(tmp.file("b.zip"), {tmp.file("broken.zip")}));
  EXPECT_EQ((Members{{"ok.ms", "fine bytes"}}), readZip(tmp.file("b.zip")));

  // The archive cannot be finished (its folder vanished while it was made):
  // false, and no zip is left.
  tmp.write("late/keep", "");
  const std::string late = tmp.file("late/out.zip");
  clock.onSleep = [&] {
    std::remove(late.c_str());
    std::remove(tmp.file("late/keep").c_str());
    rmdir(tmp.file("late").c_str());
  };
  EXPECT_FALSE(zip(late, {tmp.file("good.ms")}));
  clock.onSleep = nullptr;
  EXPECT_FALSE(tmp.exists("late/out.zip"));
}

TEST_F(ZipFilesTest, ZipFileListPassesItsNamesOn) {
  const std::string zipPath = tmp.file("list.zip");
  tmp.write("list.zip", "older");
  EXPECT_FALSE(zipFileList(zipPath.c_str(), {}));
  EXPECT_EQ("older", tmp.read("list.zip"));

  // At most 999 names are taken.
  std::list<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "f" + std::to_string(1000 + i);
    tmp.write("many/" + name, name);
    names.push_back(tmp.file("many/" + name));
  }
  ASSERT_TRUE(zipFileList(zipPath.c_str(), names));
  const Members members = readZip(zipPath);
  ASSERT_EQ(999u, members.size());
  EXPECT_EQ(Members::value_type("f1000", "f1000"), members.front());
  EXPECT_EQ(Members::value_type("f1998", "f1998"), members.back());
}

TEST_F(ZipFilesTest, UnzipToExtractsEveryMemberInOrder) {
  const std::string longName(120, 'n');
  writeZip(tmp.file("in.zip"), {{"first.ms", "1"},
                                {"../escape.ms", "evil"},
                                {"/absolute.ms", "evil"},
                                {"sub/../../up.ms", "evil"},
                                {"..data.ms", "dots in a name are fine"},
                                {longName, "long"}});
  struct Row {
    const char* why;
    std::string dir;
  };
  const Row rows[] = {{"folder with slash", tmp.file("out1/")}, {"folder without slash", tmp.file("out2")}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const std::string base = r.dir.back() == '/' ? r.dir : r.dir + "/";
    makeDirs(base.c_str(), true);
    std::list<char*> paths;
    ASSERT_TRUE(unzipTo(tmp.file("in.zip").c_str(), r.dir.c_str(), paths));
    std::vector<std::string> got(paths.begin(), paths.end());
    clearPtrList(paths);
    const std::vector<std::string> expected = {base + "first.ms", base + "..data.ms",
                                               base + longName.substr(0, 99)};
    EXPECT_EQ(expected, got);
    EXPECT_EQ("1", readWholeFile(base + "first.ms"));
    EXPECT_EQ("dots in a name are fine", readWholeFile(base + "..data.ms"));
    EXPECT_EQ("long", readWholeFile(base + longName.substr(0, 99)));
  }
  EXPECT_FALSE(tmp.exists("escape.ms"));
  EXPECT_FALSE(tmp.exists("up.ms"));

  std::list<char*> none;
  tmp.write("plain.zip", "no zip");
  EXPECT_FALSE(unzipTo(tmp.file("plain.zip").c_str(), tmp.path().c_str(), none));
  EXPECT_FALSE(unzipTo(tmp.file("missing.zip").c_str(), tmp.path().c_str(), none));
  // unzipIfZip looks at the name only.
  writeZip(tmp.file("zipped"), {{"x.ms", "x"}});
  EXPECT_FALSE(unzipIfZip(tmp.file("zipped").c_str(), tmp.path().c_str(), none));
  EXPECT_TRUE(none.empty());
  ASSERT_TRUE(unzipIfZip(tmp.file("in.zip").c_str(), tmp.file("out1").c_str(), none));
  EXPECT_EQ(3u, none.size());
  clearPtrList(none);
}

TEST_F(ZipFilesTest, UnzipEntryToMemoryFindsTheFirstMatchingMember) {
  const std::string longName(120, 'L');
  writeZip(tmp.file("in.zip"), {{"a.ms", "first"},
                                {"b.ms", "second"},
                                {"B.MS", "shadowed"},
                                {longName, "long"},
                                {"empty.ms", ""}},
           true);
  // libzip refuses a name twice: rename the third member in the bytes.
  std::string bytes = readWholeFile(tmp.file("in.zip"));
  for (std::size_t at = bytes.find("B.MS"); at != std::string::npos; at = bytes.find("B.MS", at)) {
    bytes.replace(at, 4, "b.ms");
  }
  writeWholeFile(tmp.file("in.zip"), bytes);
  struct Row {
    const char* why;
    std::string name;
    const char* content;  // null: not found
  };
  const Row rows[] = {
      {"a later member", "b.ms", "second"},
      {"the first member", "a.ms", "first"},
      {"names compare cut at 99 characters", longName.substr(0, 99), "long"},
      {"the whole long name never matches", longName, nullptr},
      {"an empty member", "empty.ms", ""},
      {"a missing member", "c.ms", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    uint32_t size = 77;
    uint8_t* data = unzipEntryToMemory(tmp.file("in.zip").c_str(), r.name.c_str(), &size);
    if (r.content == nullptr) {
      EXPECT_EQ(nullptr, data);
      EXPECT_EQ(0u, size);
    } else {
      ASSERT_NE(nullptr, data);
      EXPECT_EQ(r.content, std::string(reinterpret_cast<char*>(data), size));
    }
    std::free(data);
  }
}

TEST_F(ZipFilesTest, UnzipEntryToMemoryExplainsUnusableZips) {
  // libzip writes no file for an archive without members: write it by hand.
  writeWholeFile(tmp.file("none.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  struct Row {
    const char* why;
    std::string path;
    const char* printed;
  };
  const Row rows[] = {
      {"a missing zip", tmp.file("missing.zip"), "zip file appears invalid\n"},
      {"a file that is no zip", tmp.file("text.zip"), "zip file appears invalid\n"},
      {"a zip without members", tmp.file("none.zip"), "zip file does not contain files\n"},
  };
  tmp.write("text.zip", "hello");
  printFlag = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    uint32_t size = 5;
    testing::internal::CaptureStdout();
    uint8_t* data = unzipEntryToMemory(r.path.c_str(), "a.ms", &size);
    EXPECT_EQ(r.printed, testing::internal::GetCapturedStdout());
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(0u, size);
  }
}

TEST_F(ZipFilesTest, UnzipEntryToFileWritesOrAppends) {
  writeZip(tmp.file("m.zip"), {{"x.ms", "member"}, {"empty.ms", ""}});
  const std::string zipPath = tmp.file("m.zip");
  const std::string dir = tmp.file("out");
  makeDirs((dir + "/").c_str(), true);

  tmp.write("out/x.ms", "existing-");
  ASSERT_TRUE(unzipEntryToFile(zipPath.c_str(), "x.ms", dir.c_str(), true));
  EXPECT_EQ("existing-member", tmp.read("out/x.ms"));
  ASSERT_TRUE(unzipEntryToFile(zipPath.c_str(), "x.ms", dir.c_str(), false));
  EXPECT_EQ("member", tmp.read("out/x.ms"));

  EXPECT_FALSE(unzipEntryToFile(zipPath.c_str(), "empty.ms", dir.c_str(), false));
  EXPECT_FALSE(tmp.exists("out/empty.ms"));
  EXPECT_FALSE(unzipEntryToFile(zipPath.c_str(), "gone.ms", dir.c_str(), false));
  EXPECT_FALSE(unzipEntryToFile(zipPath.c_str(), "x.ms", tmp.file("no/folder").c_str(), false));
}

TEST_F(ZipFilesTest, UnzipEntryToFileStaysInsideItsFolder) {
  writeZip(tmp.file("evil.zip"), {{"../../x", "out"}, {"/abs", "out"}, {"a/../../y", "out"}});
  tmp.write("deep/er/keep", "");
  const std::string dir = tmp.file("deep/er");
  for (const char* name : {"../../x", "/abs", "a/../../y"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(unzipEntryToFile(tmp.file("evil.zip").c_str(), name, dir.c_str(), false));
  }
  EXPECT_FALSE(tmp.exists("x"));
  EXPECT_FALSE(tmp.exists("y"));
  EXPECT_FALSE(tmp.exists("deep/y"));
}

// A FIFO among the inputs would block the open for ever under zipMutex:
// it is reported as unreadable and the rest is zipped.
TEST_F(ZipFilesTest, OnlyRegularFilesAreRead) {
  tmp.write("good.ms", "good");
  ASSERT_EQ(0, mkfifo(tmp.file("pipe.ms").c_str(), 0666));
  EXPECT_FALSE(zip(tmp.file("a.zip"), {tmp.file("pipe.ms"), tmp.file("good.ms")}));
  EXPECT_EQ((Members{{"good.ms", "good"}}), readZip(tmp.file("a.zip")));
}

// A session looks at the head of a minute's zip while another thread makes
// a zip through its pauses: it does not wait for the zip lock.
TEST_F(ZipFilesTest, UnzipEntryHeadNeverWaitsForAZipBeingMade) {
  writeZip(tmp.file("h.zip"), {{"m.ms", "0123456789"}});
  std::mutex mutex;
  std::condition_variable done;
  bool read = false;
  std::thread maker([&] {
    std::lock_guard<std::mutex> zipping(zipMutex);
    std::unique_lock<std::mutex> lock(mutex);
    done.wait_for(lock, std::chrono::seconds(20), [&] { return read; });
  });
  ASSERT_TRUE(waitFor([] {
    if (!zipMutex.try_lock()) return true;
    zipMutex.unlock();
    return false;
  }, 10));
  const auto start = std::chrono::steady_clock::now();
  uint32_t size = 0;
  uint8_t* data = unzipEntryHead(tmp.file("h.zip").c_str(), "m.ms", 4, &size);
  const auto waited = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard<std::mutex> lock(mutex);
    read = true;
  }
  done.notify_all();
  maker.join();
  EXPECT_LT(waited, std::chrono::seconds(10));
  ASSERT_NE(nullptr, data);
  EXPECT_EQ("0123", std::string(reinterpret_cast<char*>(data), size));
  std::free(data);
}

TEST_F(ZipFilesTest, UnzipEntryHeadReadsOnlyTheStart) {
  const std::string big(100000, 'b');
  writeZip(tmp.file("h.zip"), {{"m.ms", "0123456789" + big}, {"short.ms", "abc"}});
  uint32_t size = 0;
  uint8_t* data = unzipEntryHead(tmp.file("h.zip").c_str(), "m.ms", 10, &size);
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(10u, size);
  EXPECT_EQ("0123456789", std::string(reinterpret_cast<char*>(data), size));
  EXPECT_EQ(0, data[size]);
  std::free(data);
  data = unzipEntryHead(tmp.file("h.zip").c_str(), "short.ms", 10, &size);
  ASSERT_NE(nullptr, data);
  EXPECT_EQ("abc", std::string(reinterpret_cast<char*>(data), size));
  std::free(data);
  EXPECT_EQ(nullptr, unzipEntryHead(tmp.file("h.zip").c_str(), "none.ms", 10, &size));
  EXPECT_EQ(0u, size);
}

TEST_F(ZipFilesTest, ThreadsMakeAndReadZipsSideBySide) {
  constexpr int kThreads = 4;
  for (int t = 0; t < kThreads; ++t) tmp.write("in" + std::to_string(t) + ".ms", "data " + std::to_string(t));
  std::vector<std::thread> threads;
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = "in" + std::to_string(t) + ".ms";
      const std::string zipPath = tmp.file("z" + std::to_string(t) + ".zip");
      for (int round = 0; round < 5; ++round) {
        if (!zipFileList(zipPath.c_str(), {tmp.file(name)})) return;
        uint32_t size = 0;
        uint8_t* data = unzipEntryToMemory(zipPath.c_str(), name.c_str(), &size);
        if (data != nullptr && std::string(reinterpret_cast<char*>(data), size) == "data " + std::to_string(t)) {
          ++good[t];
        }
        std::free(data);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(std::vector<int>(kThreads, 5), good);
}

}  // namespace

// An input planted as a link, FIFO or folder (also one named like a zip) is
// neither read into the zip nor waited on: one line, false, and the zip
// holds the rest.
TEST_F(ZipFilesTest, PlantedInputsAreLeftOut) {
  tmp.write("good.ms", "good");
  for (const char* name : {"planted.ms", "planted.ms.zip"}) {
    for (const PlantRow& plant : kPlantRows) {
      SCOPED_TRACE(std::string(name) + ": " + plant.why);
      TempDir other;
      const PlantedEntry entry(other, plant.kind, tmp.file(name));
      bool zipped = true;
      PrintCapture capture(1);
      returnsWithin([&] { zipped = zip(tmp.file("out.zip"), {entry.path(), tmp.file("good.ms")}); },
                    entry.path());
      const std::string text = capture.text();
      EXPECT_FALSE(zipped);
      EXPECT_EQ((Members{{"good.ms", "good"}}), readZip(tmp.file("out.zip")));
      EXPECT_LE(1, linesMentioning(splitLines(text), entry.path())) << text;
      entry.expectLeftAlone();
      std::remove(entry.path().c_str());
      rmdir(entry.path().c_str());
    }
  }
}

namespace {

// Another local user (uid 65534 on its own thread) who, each time it is
// woken, renames every work folder in tmp/ away and puts a link to a tree
// that is not the hub's at its name.
class WorkFolderSwapper {
 public:
  WorkFolderSwapper(const std::string& tmpFolder, const std::string& victim)
      : _tmp(tmpFolder), _victim(victim), _thread([this] { run(); }) {}
  ~WorkFolderSwapper() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _stop = true;
    }
    _wake.notify_all();
    _thread.join();
  }
  WorkFolderSwapper(const WorkFolderSwapper&) = delete;
  WorkFolderSwapper& operator=(const WorkFolderSwapper&) = delete;

  // One sweep while the caller waits: called at a zip's pause, when its
  // work folder holds the members being added.
  // The names are listed here, with the hub's own rights: even knowing them
  // the other user must get nowhere.
  void sweepNow() {
    std::vector<std::string> names = workFolderNames();
    std::unique_lock<std::mutex> lock(_mutex);
    _names = std::move(names);
    const int want = ++_requested;
    _wake.notify_all();
    _wake.wait(lock, [&] { return _done >= want || _stop; });
  }
  int tried() const { return _tried.load(); }
  int swapped() const { return _swapped.load(); }

 private:
  void run() {
    // File system rights of that user on this thread alone.
    setfsgid(65534);
    setfsuid(65534);
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stop) {
      _wake.wait(lock, [&] { return _stop || _requested > _done; });
      if (_stop) break;
      sweep();
      _done = _requested;
      _wake.notify_all();
    }
  }
  std::vector<std::string> workFolderNames() const {
    std::vector<std::string> names;
    DIR* dir = opendir(_tmp.c_str());
    if (dir == nullptr) return names;
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name.compare(0, 3, "zzz") == 0 && name.find(".away") == std::string::npos) {
        names.push_back(name);
      }
    }
    closedir(dir);
    return names;
  }
  void sweep() {
    for (const std::string& name : _names) {
      const std::string path = _tmp + "/" + name;
      ++_tried;  // tmp/ itself may already keep this user from looking
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (rename(path.c_str(), (path + ".away").c_str()) == 0) {
        ++_swapped;
        plantLink(_victim.c_str(), path.c_str());
      }
    }
  }

  std::string _tmp;
  std::string _victim;
  std::vector<std::string> _names;  // the work folders of this sweep; under _mutex
  std::mutex _mutex;
  std::condition_variable _wake;
  int _requested = 0;
  int _done = 0;
  bool _stop = false;
  std::atomic<int> _tried{0};
  std::atomic<int> _swapped{0};
  std::thread _thread;
};

}  // namespace

// The work folders a zip unpacks its input zips into belong to the hub
// alone: another user's thread that renames each one away and links its
// name to another tree while minutes are zipped swaps none of them; the
// tree stays as it was and every zip holds all its members.
TEST_F(ZipFilesTest, WorkFoldersCannotBeSwappedWhileMinutesAreZipped) {
  ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));  // the other user may reach tmp/
  VictimTree victim(tmp.file("victim"));
  writeZip(tmp.file("in/minute.ms.zip"), {{"data.ms", "minute records"}, {"STA.ss", "settings"}});
  tmp.write("in/STA.station.xml", "<xml/>");
  char work[kTempDirSize];
  ASSERT_NE(nullptr, makeTempDir(work));  // makes tmp/ itself
  removeTree(work);
  WorkFolderSwapper swapper(std::string(lxsuiteRoot) + "/tmp", victim.root());
  clock.onSleep = [&] { swapper.sweepNow(); };
  constexpr int kMinutes = 8;
  for (int i = 0; i < kMinutes; ++i) {
    const std::string zipPath = tmp.file("archive/" + std::to_string(i) + ".ms.zip");
    makeDirs(zipPath.c_str(), false);
    EXPECT_TRUE(zip(zipPath, {tmp.file("in/minute.ms.zip"), tmp.file("in/STA.station.xml")})) << i;
    EXPECT_EQ((Members{{"data.ms", "minute records"}, {"STA.ss", "settings"}, {"STA.station.xml", "<xml/>"}}),
              readZip(zipPath))
        << i;
  }
  clock.onSleep = nullptr;
  EXPECT_GE(swapper.tried(), kMinutes);  // every work folder was tried
  EXPECT_EQ(0, swapper.swapped());
  victim.expectUnchanged();
}
