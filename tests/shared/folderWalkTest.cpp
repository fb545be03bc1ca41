#include "shared/folderWalk.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shared/ReplacementFile.h"
#include "shared/files.h"
#include "shared/folders.h"
#include "support/LeaseHolder.h"
#include "support/TempDir.h"
#include "support/WorkingDirScope.h"
#include "support/files.h"
#include "support/plantedEntries.h"
#include "support/victimTree.h"

namespace {

// Each case runs with the kernel's one-step lookup and with the element by
// element walk that stands in for it where the kernel has none.
class FolderWalkTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    clearFollowedRoots();
    useOneStepResolve(GetParam());
  }
  void TearDown() override {
    clearFollowedRoots();
    useOneStepResolve(true);
  }
};

INSTANTIATE_TEST_SUITE_P(Walks, FolderWalkTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OneStep" : "ElementByElement";
                         });

// Every way into a path: none may reach what a link on the way points to.
void expectEveryUseRefused(const std::string& file, int wantErrno) {
  const std::string folder = file.substr(0, file.rfind('/') + 1);
  errno = 0;
  EXPECT_EQ(-1, openFolder(folder.c_str(), true));
  EXPECT_EQ(wantErrno, errno) << folder;
  EXPECT_EQ(-1, makeDirs(file.c_str(), false));
  errno = 0;
  EXPECT_EQ(-1, openForWrite(file.c_str(), true));
  EXPECT_EQ(wantErrno, errno) << file;
  EXPECT_TRUE(isRefusedEntry(errno));
  EXPECT_EQ(nullptr, fopenForRead(file.c_str()));
  long size = 0;
  EXPECT_EQ(nullptr, readFile(file.c_str(), &size));
  EXPECT_EQ(-1, fileSize(file.c_str()));
  EXPECT_FALSE(isRegularFile(file.c_str()));
  EXPECT_FALSE(setFileAge(file.c_str(), 100000));
  EXPECT_NE(0, removeFile(file.c_str()));
  ReplacementFile replacement(file);
  EXPECT_FALSE(replacement.open());
}

TEST_P(FolderWalkTest, LinkAtAnyFolderBelowARootIsNeverFollowed) {
  const char* elements[] = {"a", "a/b", "a/b/c"};
  for (const char* element : elements) {
    SCOPED_TRACE(element);
    TempDir tmp;
    VictimTree victim(tmp.file("victim"));
    victim.expectUnchanged("at its making");
    const std::string root = tmp.file("root");
    addFollowedRoot(root.c_str());
    ASSERT_EQ(0, makeDirs((root + "/a/b/c").c_str(), true));
    // Another user renames the hub's folder away and links its name elsewhere.
    ASSERT_EQ(0, rename((root + "/" + element).c_str(), tmp.file("moved").c_str()));
    makeLink(victim.root(), root + "/" + element);
    // The victim holds data.ms: a name the hub itself would use.
    expectEveryUseRefused(root + "/a/b/c/data.ms", ELOOP);
    expectEveryUseRefused(root + "/" + element + "/data.ms", ELOOP);
    victim.expectUnchanged(element);
    clearFollowedRoots();
  }
}

TEST_P(FolderWalkTest, AbsolutePathBelowNoRootFollowsNothing) {
  TempDir tmp;
  VictimTree victim(tmp.file("victim"));
  makeLink(victim.root(), tmp.file("link"));
  expectEveryUseRefused(tmp.file("link/inner/new.txt"), ELOOP);
  victim.expectUnchanged();
}

// A root is walked by the same rule as any path: root's link in its own
// text is followed, another user's is refused, the root's text included.
TEST_P(FolderWalkTest, ARootsOwnTextIsJudgedLikeAnyPath) {
  TempDir tmp;
  VictimTree victim(tmp.file("victim"));
  makeFolder(tmp.file("disk"));
  makeOwnLink(tmp.file("disk"), tmp.file("base"));
  addFollowedRoot(tmp.file("base/").c_str());
  ASSERT_EQ(0, makeDirs(tmp.file("base/x/y/m.ms").c_str(), false));
  EXPECT_EQ(0777u, modeOf(tmp.file("disk/x/y")));
  const int fd = openForWrite(tmp.file("base/x/y/m.ms").c_str(), false);
  ASSERT_GE(fd, 0) << openErrorText(errno);
  close(fd);
  EXPECT_TRUE(isRegularEntry(tmp.file("disk/x/y/m.ms")));
  EXPECT_TRUE(isDirectory(tmp.file("base/").c_str()));
  EXPECT_TRUE(isDirectory(tmp.file("base/x").c_str()));
  EXPECT_TRUE(isDirectory(tmp.file("./base/../base/x").c_str()));
  // A root made when missing, below a followed link.
  addFollowedRoot(tmp.file("base/new/root").c_str());
  bool made = false;
  const int folder = openFolder(tmp.file("base/new/root/z").c_str(), true, &made);
  ASSERT_GE(folder, 0) << openErrorText(errno);
  close(folder);
  EXPECT_TRUE(made);
  EXPECT_TRUE(isDirectory(tmp.file("disk/new/root/z").c_str()));
  // Another user's link in a root's own text: the root named is refused.
  makeLink(victim.root(), tmp.file("planted"));
  addFollowedRoot(tmp.file("planted/").c_str());
  addFollowedRoot(tmp.file("planted/archive/").c_str());
  expectEveryUseRefused(tmp.file("planted/archive/STA/data.ms"), ELOOP);
  EXPECT_EQ(tmp.file("planted") + ": a link of uid 65534, not followed", std::string(lastRefusedLink()));
  errno = 0;
  EXPECT_EQ(-1, openFolder(tmp.file("planted/").c_str(), true));
  EXPECT_EQ(ELOOP, errno);
  victim.expectUnchanged();
}

TEST_P(FolderWalkTest, OperatorsOwnLinkInTheBaseFolderIsFollowedAnotherUsersIsNot) {
  TempDir tmp;
  VictimTree victim(tmp.file("victim"));
  makeFolder(tmp.file("base"));
  makeFolder(tmp.file("bigdisk"));
  makeOwnLink(tmp.file("bigdisk"), tmp.file("base/download"));
  makeLink(victim.root(), tmp.file("base/upload"));
  addFollowedRoot(tmp.file("base/").c_str());

  ASSERT_EQ(0, makeDirs(tmp.file("base/download/STA.01000abc/").c_str(), false));
  FILE* f = fopenForWrite(tmp.file("base/download/STA.01000abc/settings.ss").c_str(), false);
  ASSERT_NE(nullptr, f) << openErrorText(errno);
  std::fclose(f);
  EXPECT_TRUE(isRegularEntry(tmp.file("bigdisk/STA.01000abc/settings.ss")));

  expectEveryUseRefused(tmp.file("base/upload/STA.01000abc/data.ms"), ELOOP);
  expectEveryUseRefused(tmp.file("base/upload/settings.ss"), ELOOP);
  victim.expectUnchanged();
}

TEST_P(FolderWalkTest, FifoAtAFoldersNameNeverHolds) {
  TempDir tmp;
  addFollowedRoot(tmp.path().c_str());
  ASSERT_EQ(0, mkfifo(tmp.file("a").c_str(), 0666));
  EXPECT_TRUE(returnsWithin([&] { expectEveryUseRefused(tmp.file("a/b/data.ms"), ENOTDIR); },
                            tmp.file("a")));
  EXPECT_TRUE(returnsWithin(
      [&] {
        errno = 0;
        EXPECT_EQ(-1, openFolder(tmp.file("a").c_str(), false));
        EXPECT_EQ(ENOTDIR, errno);
        EXPECT_EQ(-1, openForWrite(tmp.file("a").c_str(), true));
        EXPECT_TRUE(isRefusedEntry(errno));
      },
      tmp.file("a")));
  EXPECT_STREQ("not a folder on the way", openErrorText(ENOTDIR));
}

TEST_P(FolderWalkTest, MadeFoldersGetTheirModeThroughTheirDescriptor) {
  TempDir tmp;
  ScopedUmask mask(077);
  bool made = false;
  const int fd = openFolder(tmp.file("p/q/r").c_str(), true, &made);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(made);
  for (const char* folder : {"p", "p/q", "p/q/r"}) EXPECT_EQ(0777u, modeOf(tmp.file(folder))) << folder;
  const int again = openFolder(tmp.file("p/q/r").c_str(), true, &made);
  ASSERT_GE(again, 0);
  close(again);
  EXPECT_FALSE(made);
}

// What a walk answers for one path: the descriptor's kind, or the errno.
std::string answerOf(int fd) {
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  fstat(fd, &st);
  close(fd);
  return S_ISDIR(st.st_mode) ? "folder" : S_ISREG(st.st_mode) ? "file" : S_ISLNK(st.st_mode) ? "link" : "other";
}

// The same tree answers the same in both walks, a trailing '/' included:
// a folder path ending in '/' opens that folder, a file path ending in '/'
// is no folder.
TEST_P(FolderWalkTest, BothWalksAnswerAlikeTrailingSlashIncluded) {
  TempDir tmp;
  tmp.write("root/a/b/m.ms", "x");
  tmp.write("root/f.txt", "x");
  makeOwnLink(tmp.file("root/a"), tmp.file("root/toA"));
  makeLink(tmp.file("root/a"), tmp.file("root/planted"));
  addFollowedRoot(tmp.file("root").c_str());
  enum How { kFolder, kRead, kStat };
  struct Row {
    const char* path;
    How how;
    const char* answer;
  };
  const char* const notDir = std::strerror(ENOTDIR);
  const char* const noEntry = std::strerror(ENOENT);
  const char* const loop = std::strerror(ELOOP);
  const Row rows[] = {
      {"root", kFolder, "folder"},
      {"root/", kFolder, "folder"},
      {"root/a/", kFolder, "folder"},
      {"root/a/b/", kFolder, "folder"},
      {"root/a//b//", kFolder, "folder"},
      {"root/a/./b/.", kFolder, "folder"},
      {"root/f.txt/", kFolder, notDir},
      {"root/f.txt", kFolder, notDir},
      {"root/none/", kFolder, noEntry},
      {"root/toA/b/", kFolder, "folder"},
      {"root/toA/", kFolder, "folder"},
      {"root/planted/", kFolder, loop},
      {"root/planted/b", kFolder, loop},
      {"root/a/b/m.ms", kRead, "file"},
      {"root/a/b/", kRead, "folder"},
      {"root/f.txt/", kRead, notDir},
      {"root/toA/b/m.ms", kRead, "file"},
      {"root/planted/b/m.ms", kRead, loop},
      {"root/a/b/", kStat, "folder"},
      {"root/toA", kStat, "link"},
      {"root/toA/", kStat, "folder"},
      {"root/planted", kStat, "link"},
      {"root/planted/", kStat, loop},
      {"root/none", kStat, noEntry},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    const std::string path = tmp.file(r.path);
    int fd = -1;
    switch (r.how) {
      case kFolder:
        fd = openFolder(path.c_str(), false);
        break;
      case kRead:
        fd = openWalked(path.c_str(), O_RDONLY | O_NONBLOCK, 0);
        break;
      case kStat:
        fd = openWalked(path.c_str(), O_PATH, 0);
        break;
    }
    EXPECT_EQ(r.answer, answerOf(fd));
  }
  // The folder holding a path that ends in '/' is that folder itself.
  const std::string folderPath = tmp.file("root/a/b/");
  const char* name = nullptr;
  EXPECT_EQ("folder", answerOf(openHoldingFolder(folderPath.c_str(), false, &name)));
  EXPECT_STREQ("", name);
  // Made when missing, the last folder made said so, in both walks.
  bool made = false;
  EXPECT_EQ("folder", answerOf(openFolder(tmp.file("root/toA/new/deeper/").c_str(), true, &made)));
  EXPECT_TRUE(made);
  EXPECT_TRUE(isDirectory(tmp.file("root/a/new/deeper").c_str()));
}

// Whose link is followed: root's (the hub's own user here) or the
// operator's (the owner of the folder the hub was started in); another
// user's never, at any element, the last one included, not even in a folder
// of its own that it put among the hub's. The refused link is named with
// its owner.
TEST_P(FolderWalkTest, ALinkIsFollowedByRootTheHubOrTheOperator) {
  constexpr uid_t kOperator = 4321;
  struct Row {
    const char* why;
    const char* holder;   // folder holding the link, below the temporary folder
    uid_t holderOwner;
    uid_t linkOwner;
    bool atLast;          // the link stands at the file itself
    bool followed;
  };
  const Row rows[] = {
      {"root's link on the way", "base", 0, 0, false, true},
      {"root's link at the file", "base", 0, 0, true, true},
      {"the operator's link on the way", "base", 0, kOperator, false, true},
      {"the operator's link at the file", "base", 0, kOperator, true, true},
      {"the operator's link in its own folder", "user", kOperator, kOperator, false, true},
      {"another user's link on the way", "base", 0, kOtherUid, false, false},
      {"another user's link at the file", "base", 0, kOtherUid, true, false},
      {"another user's link in the operator's folder", "user", kOperator, kOtherUid, false, false},
      {"a user's own folder holding its own link on the way", "user", kOtherUid, kOtherUid, false, false},
      {"a user's own folder holding its own link at the file", "user", kOtherUid, kOtherUid, true, false},
  };
  setOperatorUid(kOperator);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir tmp;
    tmp.write("disk/data/m.ms", "old\n");
    makeFolder(tmp.file(r.holder));
    ASSERT_EQ(0, chown(tmp.file(r.holder).c_str(), r.holderOwner, r.holderOwner));
    const std::string link = tmp.file(std::string(r.holder) + "/" + (r.atLast ? "m.ms" : "data"));
    makeOwnLink(r.atLast ? tmp.file("disk/data/m.ms") : tmp.file("disk/data"), link);
    ASSERT_EQ(0, lchown(link.c_str(), r.linkOwner, r.linkOwner));
    const std::string file = tmp.file(std::string(r.holder) + (r.atLast ? "/m.ms" : "/data/m.ms"));
    const int fd = openForWrite(file.c_str(), true);
    EXPECT_EQ(r.followed, fd >= 0) << openErrorText(errno);
    if (fd >= 0) {
      EXPECT_EQ(4, write(fd, "new\n", 4));
      close(fd);
      EXPECT_STREQ("", lastRefusedLink());
    } else {
      EXPECT_EQ(ELOOP, errno);
      EXPECT_EQ(link + ": a link of uid 65534, not followed", std::string(openErrorText(errno)));
    }
    EXPECT_EQ(r.followed ? "old\nnew\n" : "old\n", tmp.read("disk/data/m.ms"));
  }
  setOperatorUid(-1);
}

// The operator is the owner of the folder the hub starts in, read once.
TEST(FolderWalkOperator, IsTheOwnerOfTheWorkingFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  TempDir tmp;
  makeFolder(tmp.file("base"));
  ASSERT_EQ(0, chown(tmp.file("base").c_str(), 4321, 4321));
  makeFolder(tmp.file("disk"));
  makeOwnLink(tmp.file("disk"), tmp.file("base/log"));
  ASSERT_EQ(0, lchown(tmp.file("base/log").c_str(), 4321, 4321));
  const std::string file = tmp.file("base/log/x.txt");
  EXPECT_EQ(-1, openForWrite(file.c_str(), true));
  {
    WorkingDirScope inBase(tmp.file("base"));
    ASSERT_TRUE(rememberOperator());
  }
  const int fd = openForWrite(file.c_str(), true);
  EXPECT_GE(fd, 0) << openErrorText(errno);
  if (fd >= 0) close(fd);
  setOperatorUid(-1);
  EXPECT_EQ(-1, openForWrite(file.c_str(), true));
}

// A followed link whose target is missing (a disk not yet mounted) makes no
// folder there: the walk fails until the target is there, then goes
// through. Missing folders below the target are still made.
TEST_P(FolderWalkTest, AFollowedLinksMissingTargetIsNotMade) {
  TempDir tmp;
  makeFolder(tmp.file("mnt"));
  makeFolder(tmp.file("base"));
  makeOwnLink(tmp.file("mnt/disk/seismic"), tmp.file("base/archive"));
  makeOwnLink("../mnt/disk/time", tmp.file("base/time"));
  for (const char* path : {"base/archive/STA/2024/m.ms", "base/time/x.last"}) {
    SCOPED_TRACE(path);
    errno = 0;
    EXPECT_EQ(-1, makeDirs(tmp.file(path).c_str(), false));
    EXPECT_EQ(-1, openForWrite(tmp.file(path).c_str(), true));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_FALSE(entryExists(tmp.file("mnt/disk")));
  }
  // The target's folders appear, as when the disk is mounted.
  makeFolder(tmp.file("mnt/disk"));
  makeFolder(tmp.file("mnt/disk/seismic"));
  makeFolder(tmp.file("mnt/disk/time"));
  for (const char* path : {"base/archive/STA/2024/m.ms", "base/time/x.last"}) {
    SCOPED_TRACE(path);
    makeDirs(tmp.file(path).c_str(), false);
    const int fd = openForWrite(tmp.file(path).c_str(), true);
    EXPECT_GE(fd, 0) << openErrorText(errno);
    if (fd >= 0) close(fd);
  }
  EXPECT_TRUE(isRegularEntry(tmp.file("mnt/disk/seismic/STA/2024/m.ms")));
  EXPECT_TRUE(isRegularEntry(tmp.file("mnt/disk/time/x.last")));
}

// Chains of links: relative targets from the folder holding the link,
// absolute ones from "/"; one refused link anywhere in the chain refuses
// the walk; a loop ends at the bound.
TEST_P(FolderWalkTest, ChainsAreJudgedLinkByLinkAndLoopsEnd) {
  TempDir tmp;
  tmp.write("disk/a/b/m.ms", "x");
  makeFolder(tmp.file("base"));
  makeOwnLink("../disk/a", tmp.file("base/rel"));
  makeOwnLink(tmp.file("base/rel"), tmp.file("base/abs"));
  makeOwnLink("abs/b", tmp.file("base/deeper"));
  makeLink(tmp.file("disk/a"), tmp.file("base/planted"));
  makeOwnLink("planted", tmp.file("base/toPlanted"));
  makeOwnLink("loopB", tmp.file("base/loopA"));
  makeOwnLink("loopA", tmp.file("base/loopB"));
  struct Row {
    const char* path;
    bool opens;
    const char* refused;  // the link named, "" for none
  };
  const Row rows[] = {
      {"base/rel/b/m.ms", true, ""},
      {"base/abs/b/m.ms", true, ""},
      {"base/deeper/m.ms", true, ""},
      {"base/toPlanted/b/m.ms", false, "base/planted"},
      {"base/loopA/m.ms", false, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    const int fd = openForRead(tmp.file(r.path).c_str());
    EXPECT_EQ(r.opens, fd >= 0);
    if (fd >= 0) close(fd);
    if (!r.opens) {
      EXPECT_EQ(ELOOP, errno);
    }
    const std::string refused = r.refused[0] == '\0' ? "" : tmp.file(r.refused) + ": a link of uid 65534, not followed";
    EXPECT_EQ(refused, std::string(lastRefusedLink()));
  }
}

// Each walk opens its root by its text: a root renamed away, removed, or
// pointed at another disk is seen at the next walk, and nothing is held
// open between walks.
TEST_P(FolderWalkTest, ARootIsLookedUpAgainAtEveryWalk) {
  TempDir tmp;
  makeFolder(tmp.file("disk1"));
  makeFolder(tmp.file("disk2"));
  makeOwnLink(tmp.file("disk1"), tmp.file("mnt"));
  addFollowedRoot(tmp.file("archive/").c_str());
  addFollowedRoot(tmp.file("mnt/").c_str());
  auto store = [](const std::string& path) {
    makeDirs(path.c_str(), false);
    const int fd = openForWrite(path.c_str(), true);
    ASSERT_GE(fd, 0) << path << ": " << openErrorText(errno);
    close(fd);
  };
  store(tmp.file("archive/STA/a.ms"));
  ASSERT_EQ(0, rename(tmp.file("archive").c_str(), tmp.file("archive.old").c_str()));
  store(tmp.file("archive/STA/b.ms"));
  EXPECT_TRUE(isRegularEntry(tmp.file("archive/STA/b.ms")));
  EXPECT_FALSE(entryExists(tmp.file("archive.old/STA/b.ms")));
  ASSERT_TRUE(removeTree(tmp.file("archive/").c_str()));
  store(tmp.file("archive/STA/c.ms"));
  EXPECT_TRUE(isRegularEntry(tmp.file("archive/STA/c.ms")));

  store(tmp.file("mnt/x.ms"));
  ASSERT_EQ(0, unlink(tmp.file("mnt").c_str()));
  makeOwnLink(tmp.file("disk2"), tmp.file("mnt"));
  store(tmp.file("mnt/y.ms"));
  EXPECT_TRUE(isRegularEntry(tmp.file("disk1/x.ms")));
  EXPECT_TRUE(isRegularEntry(tmp.file("disk2/y.ms")));
  EXPECT_FALSE(entryExists(tmp.file("disk1/y.ms")));
}

namespace {

// A root open that waits until released: a mount that does not answer.
std::promise<void> rootReleased;
std::shared_future<void> rootRelease;
std::promise<void> rootEntered;
std::string blockedRoot;

void holdBlockedRoot(const char* text) {
  if (blockedRoot != text) return;
  rootEntered.set_value();
  rootRelease.wait();
}

}  // namespace

// A walk stuck opening its root holds up no other walk: not one below
// another root, not one below none, not one that adds a root.
TEST_P(FolderWalkTest, AStuckRootOpenHoldsUpNoOtherWalk) {
  TempDir tmp;
  makeFolder(tmp.file("dead"));
  makeFolder(tmp.file("live"));
  blockedRoot = tmp.file("dead/");
  rootReleased = std::promise<void>();
  rootRelease = rootReleased.get_future().share();
  rootEntered = std::promise<void>();
  std::future<void> entered = rootEntered.get_future();
  addFollowedRoot(blockedRoot.c_str());
  addFollowedRoot(tmp.file("live/").c_str());
  setRootOpenHook(holdBlockedRoot);
  std::thread stuck([&] {
    const int fd = openForWrite(tmp.file("dead/m.ms").c_str(), true);
    if (fd >= 0) close(fd);
  });
  entered.wait();
  std::future<bool> others = std::async(std::launch::async, [&] {
    const int a = openForWrite(tmp.file("live/m.ms").c_str(), true);
    const int b = openFolder(tmp.path().c_str(), false);
    const bool added = addFollowedRoot(tmp.file("other/").c_str());
    const bool ok = a >= 0 && b >= 0 && added;
    close(a);
    close(b);
    return ok;
  });
  const bool inTime = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(inTime) << "a walk waited on the stuck root";
  rootReleased.set_value();
  stuck.join();
  setRootOpenHook(nullptr);
  EXPECT_TRUE(others.get());
  EXPECT_TRUE(isRegularEntry(tmp.file("dead/m.ms")));
}

// The roots list has a bound; the same root again takes no place.
TEST_P(FolderWalkTest, TheRootsListIsBoundedAndHoldsEachRootOnce) {
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 64; ++i) {
      EXPECT_TRUE(addFollowedRoot(("/srv/root" + std::to_string(i) + "/").c_str()));
      EXPECT_TRUE(addFollowedRoot(("/srv//root" + std::to_string(i)).c_str()));
    }
  }
  EXPECT_EQ(64, followedRootCount());
  EXPECT_FALSE(addFollowedRoot("/srv/one/more/"));
  EXPECT_EQ(64, followedRootCount());
}

// An open answered EAGAIN (another process holds a lease on the file) fails
// at once: the caller says it and queues the write, rather than spinning
// through the lease's break time.
TEST_P(FolderWalkTest, ALeasedFileFailsAtOnceWithEagain) {
  TempDir tmp;
  tmp.write("base/STA/m.ms", "x");
  makeOwnLink(tmp.file("base/STA"), tmp.file("base/link"));
  const std::string file = tmp.file("base/STA/m.ms");
  LeaseHolder lease(file);
  if (!lease.held()) GTEST_SKIP() << "this file system takes no lease";
  for (const std::string& path : {file, tmp.file("base/link/m.ms")}) {
    SCOPED_TRACE(path);
    errno = 0;
    const int fd = openForWrite(path.c_str(), true);
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(EAGAIN, errno);
    if (fd >= 0) close(fd);
  }
  lease.release();
  const int fd = openForWrite(file.c_str(), true);
  EXPECT_GE(fd, 0) << openErrorText(errno);
  if (fd >= 0) close(fd);
}

// However many refused links come together, each is named once: one that
// met a full queue is named when it is met again, and none twice.
TEST_P(FolderWalkTest, EachOfABurstOfRefusedLinksIsNamedOnce) {
  std::string text;
  while (takeRefusedLink(&text)) {
  }
  TempDir tmp;
  makeFolder(tmp.file("base"));
  makeFolder(tmp.file("victim"));
  constexpr int kLinks = 84;
  for (int i = 0; i < kLinks; ++i) makeLink(tmp.file("victim"), tmp.file("base/l" + std::to_string(i)));
  std::map<std::string, int> named;
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 0; i < kLinks; ++i) {
      EXPECT_EQ(-1, openForWrite(tmp.file("base/l" + std::to_string(i) + "/m.ms").c_str(), true));
    }
    while (takeRefusedLink(&text)) ++named[text];
  }
  EXPECT_EQ(static_cast<std::size_t>(kLinks), named.size());
  for (const auto& n : named) EXPECT_EQ(1, n.second) << n.first;
  EXPECT_FALSE(entryExists(tmp.file("victim/m.ms")));
}

// A filter that refuses openat2 with EPERM from the first call: the walk
// uses the element walk, which follows and refuses links as the one-step
// lookup would.
TEST(FolderWalkMode, OpenAt2RefusedByAFilterFromTheFirstCallWalksElementByElement) {
  TempDir tmp;
  tmp.write("disk/m.ms", "old\n");
  makeFolder(tmp.file("base"));
  makeOwnLink(tmp.file("disk"), tmp.file("base/own"));
  makeLink(tmp.file("disk"), tmp.file("base/planted"));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      _exit(100);
    }
    probeOneStepResolveAgain();
    int answers = 0;
    const int own = openForWrite(tmp.file("base/own/m.ms").c_str(), true);
    if (own >= 0 && write(own, "new\n", 4) == 4) answers |= 1;
    const int planted = openForWrite(tmp.file("base/planted/m.ms").c_str(), true);
    if (planted < 0 && errno == ELOOP) answers |= 2;
    const int made = openFolder(tmp.file("base/a/b").c_str(), true);
    if (made >= 0) answers |= 4;
    if (!usesOneStepResolve()) answers |= 8;
    _exit(answers);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no seccomp filter can be set here";
  EXPECT_EQ(15, WEXITSTATUS(status));
  EXPECT_EQ("old\nnew\n", tmp.read("disk/m.ms"));
  EXPECT_TRUE(isDirectory(tmp.file("base/a/b").c_str()));
}

// A refusal of the one-step lookup's own (EPERM from an immutable folder)
// is that lookup's answer: the walk stays in one step.
TEST(FolderWalkMode, AnOrdinaryRefusalKeepsTheOneStepLookup) {
  if (!usesOneStepResolve()) GTEST_SKIP() << "no one-step lookup on this kernel";
  TempDir tmp;
  makeFolder(tmp.file("frozen"));
  const int fd = open(tmp.file("frozen").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool frozen = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                      (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!frozen) {
    close(fd);
    GTEST_SKIP() << "this file system keeps no immutable flag";
  }
  errno = 0;
  EXPECT_EQ(-1, openForWrite(tmp.file("frozen/m.ms").c_str(), true));
  EXPECT_EQ(EPERM, errno);
  EXPECT_TRUE(usesOneStepResolve());
  flags &= ~FS_IMMUTABLE_FL;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
}

// A hub run as a service user, started in a base folder of the operator's
// account: links that root made there, and the operator's own, are
// followed; the service user's own too; another user's is refused. Their
// targets lie past a folder the service user may only search (0711, as home
// folders often are).
TEST(FolderWalkAsServiceUser, RootsTheOperatorsAndItsOwnLinksAreFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  constexpr uid_t kOperator = 1000;
  constexpr uid_t kService = 4321;
  TempDir tmp;
  ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
  struct Row {
    const char* name;
    uid_t linkOwner;
    bool followed;
  };
  const Row rows[] = {{"settings", 0, true},
                      {"log", kOperator, true},
                      {"time", kService, true},
                      {"download", kOtherUid, false}};
  makeFolder(tmp.file("base"));
  ASSERT_EQ(0, chmod(tmp.file("base").c_str(), 0755));
  ASSERT_EQ(0, chown(tmp.file("base").c_str(), kOperator, kOperator));
  makeFolder(tmp.file("home"));
  makeFolder(tmp.file("home/disk"));
  ASSERT_EQ(0, chmod(tmp.file("home").c_str(), 0711));
  for (const Row& r : rows) {
    makeFolder(tmp.file(std::string("home/disk/") + r.name));
    ASSERT_EQ(0, chmod(tmp.file(std::string("home/disk/") + r.name).c_str(), 0777));
    makeOwnLink(std::string("../home/disk/") + r.name, tmp.file(std::string("base/") + r.name));
    ASSERT_EQ(0, lchown(tmp.file(std::string("base/") + r.name).c_str(), r.linkOwner, r.linkOwner));
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Relative paths from the base folder, as the hub runs: the folders
    // above may be closed to others.
    if (chdir(tmp.file("base").c_str()) != 0 || setresgid(kService, kService, kService) != 0 ||
        setresuid(kService, kService, kService) != 0 || !rememberOperator()) {
      _exit(100);
    }
    int followed = 0;
    for (std::size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
      const std::string folder = std::string(rows[i].name) + "/";
      const int dir = openFolder(folder.c_str(), true);
      const int fd = openForWrite((folder + "x.txt").c_str(), true);
      if (dir >= 0 && fd >= 0) followed |= 1 << i;
      close(dir);
      close(fd);
    }
    _exit(followed);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(100, WEXITSTATUS(status)) << "could not become the service user";
  for (std::size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(rows[i].followed, (WEXITSTATUS(status) & (1 << i)) != 0);
    EXPECT_EQ(rows[i].followed, isRegularEntry(tmp.file(std::string("home/disk/") + rows[i].name + "/x.txt")));
  }
}

}  // namespace
