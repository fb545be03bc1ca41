#include "shared/folders.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "shared/files.h"
#include "shared/userFolders.h"
#include "support/ConsoleCapture.h"
#include "support/EnvScope.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/victimTree.h"
#include "support/WorkingDirScope.h"

namespace {

// Points the user folders at a folder of the test and puts them back.
class ScopedUserDirs {
 public:
  explicit ScopedUserDirs(const std::string& profile) : _profile("USERPROFILE", profile) {
    std::memcpy(_user, userDir, sizeof userDir);
    std::memcpy(_root, lxsuiteRoot, sizeof lxsuiteRoot);
    initUserDirs();
  }
  ~ScopedUserDirs() {
    std::memcpy(userDir, _user, sizeof userDir);
    std::memcpy(lxsuiteRoot, _root, sizeof lxsuiteRoot);
  }

 private:
  char _user[sizeof userDir];
  char _root[sizeof lxsuiteRoot];
  EnvScope _profile;
};

std::vector<std::string> sorted(const NameList& names) {
  std::vector<std::string> v(names.begin(), names.end());
  std::sort(v.begin(), v.end());
  return v;
}

// A path of exactly length characters that starts with base (which ends in
// '/'), in elements short enough for the file system; it does not end in '/'.
std::string pathOfLength(const std::string& base, std::size_t length) {
  std::string path = base;
  while (length - path.size() > 102) path += std::string(100, 'd') + "/";
  path += std::string(length - path.size(), 'd');
  return path;
}

}  // namespace

TEST(MakeDirs, ShortFirstElementThatExistsIsUsedAndModesIgnoreTheUmask) {
  TempDir tmp;
  WorkingDirScope here(tmp.path());
  ASSERT_TRUE(here.ok());
  ScopedUmask mask(077);
  makeFolder("ab");
  EXPECT_EQ(0, makeDirs("ab/cd", true));
  EXPECT_TRUE(isDirectory("ab/cd"));
  EXPECT_EQ(0777u, entryModeOf("ab/cd"));

  makeDirsf("%s/%s/%d/file.txt", tmp.path().c_str(), "deep", 7);
  EXPECT_TRUE(isDirectory(tmp.file("deep/7").c_str()));
  EXPECT_EQ(0777u, entryModeOf(tmp.file("deep")));
  EXPECT_FALSE(entryExists(tmp.file("deep/7/file.txt")));
}

TEST(JoinPath, AddsOneSlashAndCuts) {
  struct Row {
    const char* dir;
    const char* name;
    const char* out;
  };
  const Row rows[] = {
      {"a/", "b", "a/b"}, {"a", "b", "a/b"}, {"", "b", "/b"}, {"a//", "b", "a//b"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.dir) + "|" + r.name);
    char out[kJoinPathSize];
    joinPath(out, r.dir, r.name);
    EXPECT_STREQ(r.out, out);
  }
  const std::string longName(300, 'n');
  char out[kJoinPathSize];
  joinPath(out, "d", longName.c_str());
  EXPECT_EQ("d/" + std::string(253, 'n'), out);
  char bigger[400];
  joinPath(bigger, "d", longName.c_str());
  EXPECT_EQ(255u, std::strlen(bigger));
  char small[8];
  joinPath(small, "dir", "name");
  EXPECT_STREQ("dir/nam", small);
}

TEST(RemoveTree, RemovesEverythingButDotEntriesAndNeverFollowsLinks) {
  TempDir tmp;
  tmp.write("outside/precious.txt", "keep me");
  tmp.write("tree/a.txt", "a");
  tmp.write("tree/sub/b.txt", "b");
  tmp.write("tree/sub/deeper/c.txt", "c");
  makeLink(tmp.file("outside"), tmp.file("tree/sub/linkToOutside"));
  makeLink(tmp.file("outside/precious.txt"), tmp.file("tree/linkToFile"));

  EXPECT_TRUE(removeTree(tmp.file("tree/").c_str()));
  EXPECT_FALSE(entryExists(tmp.file("tree")));
  EXPECT_EQ("keep me", tmp.read("outside/precious.txt"));

  // A dot entry stays, so its folder and every folder above it stay.
  tmp.write("tree2/sub/.keep", "");
  tmp.write("tree2/sub/x.txt", "x");
  tmp.write("tree2/y.txt", "y");
  EXPECT_FALSE(removeTree(tmp.file("tree2").c_str()));
  EXPECT_TRUE(entryExists(tmp.file("tree2/sub/.keep")));
  EXPECT_FALSE(entryExists(tmp.file("tree2/sub/x.txt")));
  EXPECT_FALSE(entryExists(tmp.file("tree2/y.txt")));

  EXPECT_FALSE(removeTree(tmp.file("missing").c_str()));
}

namespace {

// The tree that a swapped-in link leads to, for the hook below.
std::string swapVictim;

// Another user's move between the removal's look and its open: the
// subfolder "sub" goes aside and a link to the victim takes its name.
void swapSubfolderForLink(int folderFd, const char* name) {
  if (std::strcmp(name, "sub") != 0) return;
  if (renameat(folderFd, name, folderFd, "sub.away") != 0) return;
  symlinkat(swapVictim.c_str(), folderFd, name);
}

}  // namespace

// A subfolder swapped for a link to a tree that is not the hub's, exactly
// between the walk's look (a folder) and its open: nothing in that tree
// goes; the link and what was moved aside are left alone.
TEST(RemoveTree, ASubfolderSwappedForALinkBetweenTheLookAndTheOpenRemovesNothingOutside) {
  TempDir tmp;
  const VictimTree victim(tmp.file("victim"));
  tmp.write("tree/a.txt", "a");
  tmp.write("tree/sub/b.txt", "b");
  swapVictim = victim.root();
  setRemovalLookHookForTest(swapSubfolderForLink);
  removeTree(tmp.file("tree").c_str());
  setRemovalLookHookForTest(nullptr);
  victim.expectUnchanged("removeTree");
  EXPECT_FALSE(entryExists(tmp.file("tree/a.txt")));
  struct stat st {};
  ASSERT_EQ(0, lstat(tmp.file("tree/sub").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ("b", tmp.read("tree/sub.away/b.txt"));
}

TEST(RemoveTree, LeavesEntriesWhosePathDoesNotFit) {
  // Entry paths hold 298 characters. Cut to fit, "<dir>/f" would name the
  // folder itself, or another entry.
  struct Row {
    const char* why;
    std::size_t dirLength;
    bool slash;  // dir given with a trailing '/'
    bool removed;
  };
  const Row rows[] = {
      {"an entry path of 298 characters fits", 296, false, true},
      {"one of 299 stays", 297, false, false},
      {"with a trailing '/': 298 fits", 296, true, true},
      {"with a trailing '/': 299 stays", 297, true, false},
  };
  TempDir tmp;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const std::string dir = pathOfLength(tmp.file(std::string(r.why, 3) + "/"), r.dirLength);
    writeWholeFile(dir + "/f", "f");
    EXPECT_EQ(r.removed, removeTree((r.slash ? dir + "/" : dir).c_str()));
    EXPECT_EQ(!r.removed, entryExists(dir + "/f"));
  }

  const std::string parent = pathOfLength(tmp.file("beside/"), 289);
  const std::string beside = parent + "/abcdefgh";            // 298 characters
  const std::string tree = parent + "/abcdefghijklmnop";
  writeWholeFile(beside, "precious");
  writeWholeFile(tree + "/f", "f");
  EXPECT_FALSE(removeTree(tree.c_str()));
  EXPECT_EQ("precious", readWholeFile(beside));
  EXPECT_TRUE(entryExists(tree + "/f"));
}

TEST(TempDirs, NamedByPatternAndCreated) {
  TempDir tmp;
  ScopedUserDirs user(tmp.path() + "Users/me");
  ASSERT_EQ(tmp.path() + "Users/me/lxsuitefiles", std::string(lxsuiteRoot));
  makeFolder(tmp.file("Users"));  // the profile folder exists; everything below is made

  // "zzz<n><suffix>.<six random letters or digits>/": the hub's alone (0700)
  // in a tmp/ that every program may write to but only owners rename in.
  auto expectWorkFolder = [](const std::string& made, const std::string& suffix) {
    const std::string prefix = std::string(lxsuiteRoot) + "/tmp/zzz";
    ASSERT_EQ(prefix, made.substr(0, prefix.size()));
    const int n = std::atoi(made.c_str() + prefix.size());
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 32766);
    const std::string head = prefix + std::to_string(n) + suffix + ".";
    ASSERT_EQ(head, made.substr(0, head.size()));
    const std::string tail = made.substr(head.size());
    ASSERT_EQ(7u, tail.size()) << made;
    EXPECT_EQ('/', tail.back());
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NE(0, std::isalnum(static_cast<unsigned char>(tail[i])));
    EXPECT_TRUE(isDirectory(made.c_str()));
    EXPECT_EQ(0700u, entryModeOf(made) & 07777);
    EXPECT_EQ(0700u, entryModeOf(std::string(lxsuiteRoot) + "/tmp") & 07777);
  };
  char buf[kTempDirSize];
  EXPECT_EQ(buf, makeTempDir(buf));
  expectWorkFolder(buf, "");
  EXPECT_EQ(buf, makeTempDirSuffix(buf, "STA01"));
  expectWorkFolder(buf, "STA01");
}

// A root whose first element cannot be made (a file stands there), or no
// user folder at all ("<empty>/tmp" would be the system's /tmp): no folder
// is handed out as if it existed, and /tmp keeps its mode and owner.
TEST(TempDirs, AFolderThatCannotBeMadeIsReported) {
  for (const bool userSet : {true, false}) {
    SCOPED_TRACE(userSet ? "a file stands at the user folder" : "no user folder set");
    TempDir tmp;
    QuietConsole quiet;
    ScopedUserDirs user(tmp.path() + "Users/me");
    tmp.write("Users", "a file, not a folder");
    if (!userSet) lxsuiteRoot[0] = '\0';
    struct stat before {};
    ASSERT_EQ(0, lstat("/tmp", &before));
    char buf[kTempDirSize] = "old";
    EXPECT_EQ(nullptr, makeTempDir(buf));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(nullptr, makeTempDirSuffix(buf, "STA01"));
    EXPECT_STREQ("", buf);
    struct stat after {};
    ASSERT_EQ(0, lstat("/tmp", &after));
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(before.st_uid, after.st_uid);
    if (after.st_mode != before.st_mode) chmod("/tmp", before.st_mode & 07777);  // mended, not left
  }
}

// A tmp/ that another user made in advance (say, with a link in it for a
// work folder's name, or just to watch) is never used, whatever its mode:
// no folder is made in it, and it is left as it was.
TEST(TempDirs, AnotherUsersTmpIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir tmp;
  QuietConsole quiet;
  ScopedUserDirs user(tmp.path() + "Users/me");
  const std::string other = std::string(lxsuiteRoot) + "/tmp";
  for (const mode_t mode : {0700u, 0777u}) {
    SCOPED_TRACE(mode);
    makeDirs((other + "/").c_str(), true);
    ASSERT_EQ(0, chmod(other.c_str(), mode));
    ASSERT_EQ(0, lchown(other.c_str(), 65534, 65534));
    char buf[kTempDirSize] = "old";
    EXPECT_EQ(nullptr, makeTempDir(buf));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(nullptr, makeTempDirSuffix(buf, "STA01"));
    EXPECT_TRUE(std::filesystem::is_empty(other));
    EXPECT_EQ(mode, entryModeOf(other) & 07777);
    std::filesystem::remove_all(other);
  }
}

TEST(TempDirs, TwoThreadsNeverShareAFolder) {
  TempDir tmp;
  ScopedUserDirs user(tmp.path() + "Users/me");
  makeFolder(tmp.file("Users"));
  // Some numbers are taken already, and 800 draws from 32766 numbers repeat
  // a number with near certainty, so both the taken folders and the other
  // thread's draws are met.
  const std::string prefix = std::string(lxsuiteRoot) + "/tmp/zzz";
  makeDirs((prefix + "1").c_str(), false);
  std::set<std::string> preMade;
  for (int i = 16; i <= 32766; i += 16) {
    preMade.insert(prefix + std::to_string(i) + "/");
    ASSERT_EQ(0, mkdir((prefix + std::to_string(i)).c_str(), 0777));
  }
  constexpr int kPerThread = 400;
  std::vector<std::string> got[2];
  auto work = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      char buf[kTempDirSize];
      got[t].push_back(makeTempDir(buf));
    }
  };
  std::thread a(work, 0);
  std::thread b(work, 1);
  a.join();
  b.join();
  std::set<std::string> all;
  for (const auto& list : got) {
    for (const std::string& path : list) {
      EXPECT_EQ(0u, preMade.count(path)) << path;
      EXPECT_TRUE(all.insert(path).second) << "handed out twice: " << path;
      EXPECT_TRUE(isDirectory(path.c_str())) << path;
    }
  }
  EXPECT_EQ(2u * kPerThread, all.size());
}

class Listing : public testing::Test {
 protected:
  void SetUp() override {
    tmp.write("in/x.pkt", "1");
    tmp.write("in/y.pkt", "2");
    tmp.write("in/z.txt", "3");
    tmp.write("in/.hidden.pkt", "4");
    tmp.write("in/sub/w.pkt", "5");
    tmp.write("in/.dotdir/v.pkt", "6");
    tmp.write("outside/u.pkt", "7");
    makeLink(tmp.file("outside"), tmp.file("in/linkedDir"));
    makeLink(tmp.file("outside/u.pkt"), tmp.file("in/linked.pkt"));
    dir = tmp.file("in/");
  }
  TempDir tmp;
  std::string dir;
};

TEST_F(Listing, SuffixRecursionDotsAndLinks) {
  NameList names;
  EXPECT_EQ(2, listFiles(dir, names, true, ".pkt", 0, true));
  EXPECT_EQ((std::vector<std::string>{dir + "sub/w.pkt", dir + "x.pkt", dir + "y.pkt"}),
            sorted(names));

  NameList bare;
  EXPECT_EQ(3, listFilesIn(dir, bare, false));
  EXPECT_EQ((std::vector<std::string>{"w.pkt", "x.pkt", "y.pkt", "z.txt"}), sorted(bare));

  NameList noSlash;
  listFilesIn(tmp.file("in"), noSlash, true);
  EXPECT_EQ(1u, std::count(noSlash.begin(), noSlash.end(), dir + "sub/w.pkt"));
}

TEST_F(Listing, SecondCallAddsNothingTwice) {
  NameList names;
  EXPECT_EQ(3, listFilesIn(dir, names, true));
  EXPECT_EQ(0, listFilesIn(dir, names, true));
  EXPECT_EQ(4u, names.size());
  // Names already held stay in front; new ones go to the back.
  names.clear();
  names.push_back("first");
  names.push_back(dir + "y.pkt");
  EXPECT_EQ(2, listFilesIn(dir, names, true));
  EXPECT_EQ("first", names.front());
  EXPECT_EQ(5u, names.size());
}

TEST_F(Listing, FilesOnlyInSubfoldersCountZero) {
  tmp.write("only/deep/a.ms", "");
  NameList deep;
  EXPECT_EQ(0, listFilesIn(tmp.file("only/"), deep, false));
  EXPECT_EQ(std::vector<std::string>{"a.ms"}, sorted(deep));
  EXPECT_FALSE(hasFiles(tmp.file("only/").c_str(), ""));
  EXPECT_TRUE(hasFiles(dir.c_str(), ".txt"));
  EXPECT_FALSE(hasFiles(dir.c_str(), ".ss"));
  EXPECT_FALSE(hasFiles(tmp.file("missing/").c_str(), ""));
}

TEST_F(Listing, AgeTest) {
  // All files were just made; move the clock to make them 2 s or 10 s old.
  struct stat st;
  ASSERT_EQ(0, stat((dir + "x.pkt").c_str(), &st));
  struct Row {
    int age;
    bool ageTest;
    int listed;
  };
  const Row rows[] = {{2, true, 0}, {10, true, 2}, {2, false, 2}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.age);
    FakeClock clock(static_cast<int64_t>(st.st_ctime + r.age) * 1000000);
    NameList names;
    EXPECT_EQ(r.listed, listFiles(dir, names, false, ".pkt", 4, r.ageTest));
  }
}

class Purge : public testing::Test {
 protected:
  void SetUp() override {
    makeFolder(tmp.file("logs"));
    dir = tmp.file("logs");
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    // Later than every status-change time of the test's files.
    t = st.st_ctime + 1000;
  }
  void file(const std::string& name, time_t mtime) {
    tmp.write("logs/" + name, "x");
    ASSERT_TRUE(setFileTime(tmp.file("logs/" + name).c_str(), mtime));
  }
  TempDir tmp;
  std::string dir;
  time_t t = 0;
};

TEST_F(Purge, DeleteFilesBeforeKeepsTheBoundaryAndNonEmptyFolders) {
  file("at-t.txt", t);
  file("before-t.txt", t - 1);
  file(".hidden", t - 500);
  file("full/inner.txt", t + 10);
  ASSERT_TRUE(setFileTime(tmp.file("logs/full").c_str(), t - 5));
  makeFolder(tmp.file("logs/empty"));
  ASSERT_TRUE(setFileTime(tmp.file("logs/empty").c_str(), t - 5));
  makeLink(tmp.file("logs/before-t.txt"), tmp.file("logs/link"));

  // full (attempted), empty and before-t.txt.
  EXPECT_EQ(3, deleteFilesBefore(dir.c_str(), t));
  EXPECT_TRUE(tmp.exists("logs/at-t.txt"));
  EXPECT_FALSE(tmp.exists("logs/before-t.txt"));
  EXPECT_TRUE(tmp.exists("logs/.hidden"));
  EXPECT_TRUE(tmp.exists("logs/full/inner.txt"));
  EXPECT_FALSE(tmp.exists("logs/empty"));
  EXPECT_TRUE(tmp.exists("logs/link"));
}

TEST_F(Purge, GuardsAndMessages) {
  FakeClock clock(static_cast<int64_t>(t) * 1000000);
  file("old.txt", t - 200);
  file("young.txt", t - 50);
  {
    PrintCapture capture(1);
    EXPECT_EQ(0, deleteFilesOlderThan("abcde", 1));     // under 6 characters: not even opened
    EXPECT_EQ(0, deleteFilesBeforeTime(nullptr, t));
    EXPECT_EQ(0, deleteFilesBefore((dir + "/none").c_str(), t));
    EXPECT_EQ(0, deleteFilesWithKeyword((dir + "/none").c_str(), "x"));
    const std::string stamp = std::to_string(t) + ".000 - [";
    EXPECT_EQ(stamp + "deleteFilesBefore cannot open [" + dir + "/none/]]\n" + stamp +
                  "deleteFilesWithKeyword cannot open [" + dir + "/none/]]\n",
              capture.text());
  }
  EXPECT_EQ(1, deleteFilesOlderThan(dir.c_str(), 100));
  EXPECT_FALSE(tmp.exists("logs/old.txt"));
  EXPECT_TRUE(tmp.exists("logs/young.txt"));
  EXPECT_EQ(1, deleteFilesBeforeTime((dir + "/").c_str(), t));
  EXPECT_FALSE(tmp.exists("logs/young.txt"));
}

TEST_F(Purge, DeleteFilesWithKeyword) {
  file("a.trig.xml", t);
  file("b.ms", t);
  file("full.trig/c.ms", t);
  makeFolder(tmp.file("logs/empty.trig"));
  file(".x.trig", t);
  EXPECT_EQ(3, deleteFilesWithKeyword(dir.c_str(), ".trig"));
  EXPECT_FALSE(tmp.exists("logs/a.trig.xml"));
  EXPECT_FALSE(tmp.exists("logs/empty.trig"));
  EXPECT_TRUE(tmp.exists("logs/full.trig/c.ms"));
  EXPECT_TRUE(tmp.exists("logs/b.ms"));
  EXPECT_TRUE(tmp.exists("logs/.x.trig"));

  EXPECT_EQ(2, deleteFilesWithKeyword(dir.c_str(), nullptr));
  EXPECT_FALSE(tmp.exists("logs/b.ms"));
  EXPECT_TRUE(tmp.exists("logs/full.trig/c.ms"));
}

TEST_F(Purge, DirsThatDoNotFitAreLeftAlone) {
  // The folder text holds 219 characters and a '/'. Cut to fit, each longer
  // dir here would name another folder: "beside", its first 219 characters.
  FakeClock clock(static_cast<int64_t>(t) * 1000000);
  const std::string beside = pathOfLength(tmp.file("fit/"), 219);
  struct Row {
    const char* why;
    std::string dir;
    std::string shown;  // the folder text in the message
    bool purged;
  };
  const Row rows[] = {
      {"219 characters fit", beside, "", true},
      {"220 ending in '/' fit", beside + "/", "", true},
      {"220 without the '/' do not", beside + "x", beside + "/", false},
      {"a longer dir is not cut to another folder", beside + "target", beside + "/", false},
  };
  const std::pair<const char*, std::function<int(const char*)>> purges[] = {
      {"deleteFilesBefore", [this](const char* d) { return deleteFilesBefore(d, t); }},
      {"deleteFilesWithKeyword", [](const char* d) { return deleteFilesWithKeyword(d, nullptr); }},
  };
  for (const auto& purge : purges) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(purge.first) + ": " + r.why);
      writeWholeFile(beside + "/old.txt", "x");
      writeWholeFile(r.dir + "/old.txt", "x");
      PrintCapture capture(1);
      EXPECT_EQ(r.purged ? 1 : 0, purge.second(r.dir.c_str()));
      const std::string printed = capture.text();
      if (r.purged) {
        EXPECT_EQ("", printed);
        EXPECT_FALSE(entryExists(r.dir + "/old.txt"));
      } else {
        // The console message is cut at 198 characters.
        const std::string message = std::string(purge.first) + " cannot open [" + r.shown + "]";
        EXPECT_EQ(std::to_string(t) + ".000 - [" + message.substr(0, 198) + "]\n", printed);
        EXPECT_TRUE(entryExists(r.dir + "/old.txt"));
        EXPECT_TRUE(entryExists(beside + "/old.txt"));
      }
    }
  }
}

TEST_F(Purge, DeleteTreeOlderThanByAccessTime) {
  FakeClock clock(static_cast<int64_t>(t) * 1000000);
  file("old.ms", t - 200);
  file("young.ms", t - 50);
  file("a/b/old.ms", t - 200);
  file("a/.old.ms", t - 200);
  makeFolder(tmp.file("logs/emptyOld"));
  ASSERT_TRUE(setFileTime(tmp.file("logs/emptyOld").c_str(), t - 300));
  makeFolder(tmp.file("logs/emptyYoung"));
  ASSERT_TRUE(setFileTime(tmp.file("logs/emptyYoung").c_str(), t - 5));
  tmp.write("outside/old.ms", "x");
  ASSERT_TRUE(setFileTime(tmp.file("outside/old.ms").c_str(), t - 200));
  makeLink(tmp.file("outside"), tmp.file("logs/a/link"));

  EXPECT_EQ(0, deleteTreeOlderThan(dir.c_str(), 0));
  EXPECT_TRUE(tmp.exists("logs/old.ms"));

  EXPECT_EQ(0, deleteTreeOlderThan(dir.c_str(), 100));
  EXPECT_FALSE(tmp.exists("logs/old.ms"));
  EXPECT_FALSE(tmp.exists("logs/a/b/old.ms"));
  EXPECT_FALSE(tmp.exists("logs/a/.old.ms"));  // the tree walk sees dot entries too
  EXPECT_FALSE(tmp.exists("logs/emptyOld"));
  EXPECT_TRUE(tmp.exists("logs/young.ms"));
  EXPECT_TRUE(tmp.exists("logs/emptyYoung"));
  EXPECT_TRUE(tmp.exists("outside/old.ms"));
  EXPECT_TRUE(isDirectory(dir.c_str()));
}

namespace {

// Every removal, purge and listing, as the hub runs them on its folders.
struct TreeWalk {
  const char* name;
  std::function<void(const std::string& dir)> run;
};

const char* const kArchiveEndings[] = {".ms", ".zip", ".txt", ".ss"};

std::vector<TreeWalk> everyTreeWalk(NameList& listed) {
  return {
      {"removeTree", [](const std::string& dir) { removeTree(dir.c_str()); }},
      {"deleteFilesBefore", [](const std::string& dir) { deleteFilesBefore(dir.c_str(), 2000000000); }},
      {"deleteFilesOlderThan", [](const std::string& dir) { deleteFilesOlderThan(dir.c_str(), 1); }},
      {"deleteFilesWithKeyword", [](const std::string& dir) { deleteFilesWithKeyword(dir.c_str(), nullptr); }},
      {"deleteTreeOlderThan", [](const std::string& dir) { deleteTreeOlderThan(dir.c_str(), 1); }},
      {"purgeArchiveTree",
       [](const std::string& dir) { purgeArchiveTree(dir.c_str(), 1, kArchiveEndings, 4); }},
      {"listFiles", [&listed](const std::string& dir) { listFiles(dir, listed, true, "", 1, true); }},
  };
}

}  // namespace

// A link to another tree, planted in place of the folder walked, of a
// folder on the way to it, or of an entry inside it, is never followed:
// the tree behind it keeps every entry, byte and mode.
TEST(FolderWalks, ALinkAtTheTopOnTheWayOrInsideIsNeverFollowed) {
  QuietConsole quiet;
  FakeClock clock(static_cast<int64_t>(2000000000) * 1000000);
  enum Where { kTop, kOnTheWay, kInside };
  const struct {
    Where where;
    const char* why;
  } places[] = {{kTop, "the folder itself"}, {kOnTheWay, "a folder above it"}, {kInside, "an entry in it"}};
  NameList listed;
  for (const TreeWalk& walk : everyTreeWalk(listed)) {
    for (const auto& place : places) {
      SCOPED_TRACE(std::string(walk.name) + ", a link at " + place.why);
      TempDir tmp;
      VictimTree victim(tmp.file("victim"));
      makeDirs(tmp.file("hub/a/b/old.ms").c_str(), false);
      tmp.write("hub/a/b/old.ms", "ours");
      setFileAge(tmp.file("hub/a/b/old.ms").c_str(), 100000000);
      std::string dir = tmp.file("hub/a/b/");
      if (place.where == kTop) {
        ASSERT_EQ(0, rename(tmp.file("hub/a/b").c_str(), tmp.file("moved").c_str()));
        makeLink(victim.root(), tmp.file("hub/a/b"));
      } else if (place.where == kOnTheWay) {
        ASSERT_EQ(0, rename(tmp.file("hub/a").c_str(), tmp.file("moved").c_str()));
        makeLink(victim.root(), tmp.file("hub/a"));
        dir = tmp.file("hub/a/inner/");
      } else {
        makeLink(victim.root(), tmp.file("hub/a/b/linked"));
        makeLink(victim.root() + "/precious.txt", tmp.file("hub/a/b/linked.txt"));
      }
      listed.clear();
      walk.run(dir);
      victim.expectUnchanged();
      for (const std::string& name : listed) {
        EXPECT_EQ(std::string::npos, name.find("linked")) << name;
        EXPECT_EQ(std::string::npos, name.find("inner")) << name;
      }
    }
  }
}
