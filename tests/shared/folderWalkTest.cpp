#include "shared/folderWalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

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

}  // namespace
