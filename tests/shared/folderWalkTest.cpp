#include "shared/folderWalk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shared/ReplacementFile.h"
#include "shared/files.h"
#include "shared/folders.h"
#include "support/TempDir.h"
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

TEST_P(FolderWalkTest, RootThatIsALinkIsFollowed) {
  TempDir tmp;
  makeFolder(tmp.file("disk"));
  makeLink(tmp.file("disk"), tmp.file("base"));  // whoever made it: the operator named it
  addFollowedRoot(tmp.file("base/").c_str());
  ASSERT_EQ(0, makeDirs(tmp.file("base/x/y/m.ms").c_str(), false));
  EXPECT_EQ(0777u, modeOf(tmp.file("disk/x/y")));
  const int fd = openForWrite(tmp.file("base/x/y/m.ms").c_str(), false);
  ASSERT_GE(fd, 0) << openErrorText(errno);
  close(fd);
  EXPECT_TRUE(isRegularEntry(tmp.file("disk/x/y/m.ms")));
  EXPECT_TRUE(isDirectory(tmp.file("base").c_str()));
  EXPECT_TRUE(isDirectory(tmp.file("base/x").c_str()));
  // The same folder named through a path that is no root is refused.
  EXPECT_FALSE(isDirectory(tmp.file("./base/../base/x").c_str()));
  EXPECT_EQ(tmp.file("./base/../base") + ": a link of uid 65534, not followed",
            std::string(lastRefusedLink()));
  // A root made when missing: its own text is the operator's.
  addFollowedRoot(tmp.file("base/new/root").c_str());
  bool made = false;
  const int folder = openFolder(tmp.file("base/new/root/z").c_str(), true, &made);
  ASSERT_GE(folder, 0) << openErrorText(errno);
  close(folder);
  EXPECT_TRUE(made);
  EXPECT_TRUE(isDirectory(tmp.file("disk/new/root/z").c_str()));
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

// Whose link is followed: root's (the hub's own user here), or the owner's
// of the folder that holds it; another user's never, at any element, the
// last one included. The refused link is named with its owner.
TEST_P(FolderWalkTest, ALinkIsFollowedByItsOwner) {
  constexpr uid_t kFolderOwner = 4321;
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
      {"the folder owner's link on the way", "user", kFolderOwner, kFolderOwner, false, true},
      {"the folder owner's link at the file", "user", kFolderOwner, kFolderOwner, true, true},
      {"another user's link on the way", "base", 0, kOtherUid, false, false},
      {"another user's link at the file", "base", 0, kOtherUid, true, false},
      {"another user's link in the folder owner's folder", "user", kFolderOwner, kOtherUid, false, false},
  };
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

// A hub run as a service user in a base folder of the operator's account:
// links that root made there, and the operator's own, are followed; the
// service user's own too; another user's is refused.
TEST(FolderWalkAsServiceUser, RootsAndTheBaseOwnersLinksAreFollowed) {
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
  makeFolder(tmp.file("disk"));
  for (const Row& r : rows) {
    makeFolder(tmp.file(std::string("disk/") + r.name));
    ASSERT_EQ(0, chmod(tmp.file(std::string("disk/") + r.name).c_str(), 0777));
    makeOwnLink(std::string("../disk/") + r.name, tmp.file(std::string("base/") + r.name));
    ASSERT_EQ(0, lchown(tmp.file(std::string("base/") + r.name).c_str(), r.linkOwner, r.linkOwner));
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Relative paths from inside: the folders above may be closed to others.
    if (chdir(tmp.path().c_str()) != 0 || setresgid(kService, kService, kService) != 0 ||
        setresuid(kService, kService, kService) != 0) {
      _exit(100);
    }
    int followed = 0;
    for (std::size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
      const std::string file = std::string("base/") + rows[i].name + "/x.txt";
      const int fd = openForWrite(file.c_str(), true);
      if (fd >= 0) followed |= 1 << i;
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
    EXPECT_EQ(rows[i].followed, isRegularEntry(tmp.file(std::string("disk/") + rows[i].name + "/x.txt")));
  }
}

}  // namespace
