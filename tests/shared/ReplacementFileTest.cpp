#include "shared/ReplacementFile.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/fixedText.h"
#include "shared/randomNumbers.h"
#include "shared/zipFiles.h"
#include "shared/operatorNotice.h"
#include "shared/printing.h"
#include "support/CaptureLog.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/folderNames.h"
#include "support/plantedEntries.h"

namespace {

bool replaceWith(const std::string& path, const std::string& text, Log* log) {
  ReplacementFile file(path, log);
  return file.open() && std::fputs(text.c_str(), file.file()) >= 0 && file.commit();
}

}  // namespace

// A file replaced keeps its mode and owner whatever the umask, so that a
// rewrite of the operator's 0644 or 0600 file opens it to no one; a new
// file gets 0666.
TEST(ReplacementFile, KeepsTheModeAndOwnerOfTheFileItReplaces) {
  struct Row {
    const char* why;
    bool existing;
    mode_t mode;  // of the existing file
    uid_t uid;    // of the existing file
    gid_t gid;
    mode_t expectedMode;
  };
  const uid_t me = geteuid();
  const gid_t myGroup = getegid();
  const Row rows[] = {
      {"a new file", false, 0, me, myGroup, 0666},
      {"the operator's 0644 file", true, 0644, me, myGroup, 0644},
      {"a file made private", true, 0600, me, myGroup, 0600},
      {"a group file", true, 0660, me, myGroup, 0660},
      {"a set-id bit is not kept", true, 04755, me, myGroup, 0755},
      {"another account's file stays that account's", true, 0640, kOtherUid, kOtherUid, 0640},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    if (r.uid != me && me != 0) GTEST_SKIP() << "only root may give a file to another account";
    TempDir tmp;
    ScopedUmask mask(077);
    const std::string path = tmp.file("f.txt");
    if (r.existing) {
      tmp.write("f.txt", "old text, longer than the new");
      ASSERT_EQ(0, chown(path.c_str(), r.uid, r.gid));
      ASSERT_EQ(0, chmod(path.c_str(), r.mode));
    }
    CaptureLog log("test");
    ASSERT_TRUE(replaceWith(path, "new", &log)) << log.all();
    EXPECT_EQ("new", tmp.read("f.txt"));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(r.expectedMode, st.st_mode & 07777);
    EXPECT_EQ(r.uid, st.st_uid);
    EXPECT_EQ(r.gid, st.st_gid);
    EXPECT_TRUE(log.lines.empty()) << log.all();
  }
}

// The hub as a service user, over a file of root's in a folder it may
// write: giving the file to the service user would take it from root, so
// it is left alone, said once until it changes, in the writer's Log when
// it has one and in the hub Log and on standard error in any case: the
// properties file is written with no Log, and print=0 must not hide it.
TEST(ReplacementFile, AFileWhoseOwnerCannotBeKeptIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  for (const bool ownLog : {true, false}) {
    SCOPED_TRACE(ownLog ? "a writer with a Log" : "a writer without one, as the properties");
    TempDir tmp;
    ASSERT_EQ(0, chmod(tmp.path().c_str(), 0777));
    const std::string path = tmp.file("quarnelhub.props");
    tmp.write("quarnelhub.props", "root's text\n");
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      // A relative path from inside: the folders above may be closed to others.
      if (chdir(tmp.path().c_str()) != 0 || setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
          setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
        _exit(100);
      }
      CaptureLog log("test");
      CaptureLog hubLog("qh");
      // Standard error's stand-in is the pipe itself: /tmp may be closed
      // to this user.
      FILE* err = fdopen(pipeFds[1], "w");
      if (err == nullptr) _exit(103);
      setOperatorNotices(&hubLog, err);
      printFlag = 0;
      int written = 0;
      for (int i = 0; i < 3; ++i) {
        if (replaceWith("quarnelhub.props", "the service user's text\n", ownLog ? &log : nullptr)) ++written;
        if (i == 0 && errno != EPERM) _exit(101);
      }
      // One line per place it must reach.
      const std::string text = log.all() + hubLog.all();
      if (std::fputs(text.c_str(), err) < 0 || std::fflush(err) != 0) _exit(102);
      _exit(written);
    }
    close(pipeFds[1]);
    std::string said;
    char buf[512];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) said.append(buf, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(100, WEXITSTATUS(status)) << "could not become the other user";
    EXPECT_NE(101, WEXITSTATUS(status)) << "the refusal is not EPERM";
    EXPECT_EQ(0, WEXITSTATUS(status)) << "written over root's file";
    EXPECT_EQ("root's text\n", tmp.read("quarnelhub.props"));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(ownLog ? 3 : 2, linesMentioning(splitLines(said), "quarnelhub.props: owner 0:0 cannot be kept")) << said;
    EXPECT_EQ(std::vector<std::string>{"quarnelhub.props"}, namesIn(tmp.path())) << "a temporary was left";
  }
}

// A link, a FIFO or a folder planted at the name: another user's link is
// left alone (one line names it) and nothing is written; a FIFO is replaced
// by the new file (one line says so); a folder stays, and the write fails.
// What a link pointed to is never touched.
TEST(ReplacementFile, APlantedEntryIsReplacedNeverWrittenThrough) {
  for (const PlantRow& plant : kPlantRows) {
    SCOPED_TRACE(plant.why);
    TempDir tmp;
    const PlantedEntry entry(tmp, plant.kind, tmp.file("settings.ss"));
    CaptureLog log("test");
    bool written = false;
    returnsWithin([&] { written = replaceWith(entry.path(), "new text", &log); }, entry.path());
    entry.expectTargetUntouched();
    if (plant.kind == Plant::kFolder) {
      EXPECT_FALSE(written);
      entry.expectLeftAlone();
      EXPECT_TRUE(log.lines.empty()) << log.all();
      continue;
    }
    if (plant.kind != Plant::kFifo) {
      EXPECT_FALSE(written);
      entry.expectLeftAlone();
      EXPECT_TRUE(log.hasPart(entry.path() + ": a link of uid 65534, not followed, left alone")) << log.all();
      continue;
    }
    EXPECT_TRUE(written);
    EXPECT_TRUE(isRegularEntry(entry.path()));
    EXPECT_EQ("new text", tmp.read("settings.ss"));
    EXPECT_EQ(1, linesMentioning(log.lines, entry.path())) << log.all();
    EXPECT_TRUE(log.hasPart(": replaced")) << log.all();
  }
}

// The operator's own link at the name (to a file elsewhere, directly or
// through a second link beside it) stays a link: the file it names is
// rewritten, whole, and the link is never replaced by a plain file.
TEST(ReplacementFile, AFollowedLinkRewritesTheFileItNames) {
  struct Row {
    const char* why;
    bool relative;
    bool chained;
  };
  const Row rows[] = {{"absolute target", false, false},
                      {"relative target", true, false},
                      {"a link to a link", false, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir tmp;
    tmp.write("etc/hub.props", "old text, longer than the new");
    makeFolder(tmp.file("settings"));
    const std::string target = r.relative ? "../etc/hub.props" : tmp.file("etc/hub.props");
    if (r.chained) {
      makeOwnLink(target, tmp.file("settings/middle"));
      makeOwnLink("middle", tmp.file("settings/quarnelhub.props"));
    } else {
      makeOwnLink(target, tmp.file("settings/quarnelhub.props"));
    }
    CaptureLog log("test");
    ASSERT_TRUE(replaceWith(tmp.file("settings/quarnelhub.props"), "new", &log)) << log.all();
    EXPECT_EQ("new", tmp.read("etc/hub.props"));
    struct stat st {};
    ASSERT_EQ(0, lstat(tmp.file("settings/quarnelhub.props").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(log.lines.empty()) << log.all();
  }
}

namespace {

// The first temporary name drawn is "PLANTD", later ones at random.
int drawn = 0;
std::string plantedFirst(std::size_t length) {
  return drawn++ == 0 ? std::string("PLANTD").substr(0, length) : std::string(length, 'a' + drawn % 26);
}

// Draws names from plantedFirst for a scope.
class KnownNames {
 public:
  KnownNames() {
    drawn = 0;
    setNameSourceForTests(plantedFirst);
  }
  ~KnownNames() { setNameSourceForTests(nullptr); }
  KnownNames(const KnownNames&) = delete;
  KnownNames& operator=(const KnownNames&) = delete;
};

}  // namespace

// Whatever another user puts at the name the temporary file will take, the
// temporary is a new file of the hub's: a link there is never written
// through, for a file replaced whole as for a zip being made.
TEST(ReplacementFile, APlantedEntryAtTheTemporaryNameIsNeverWrittenThrough) {
  for (const PlantRow& row : kPlantRows) {
    SCOPED_TRACE(row.why);
    TempDir tmp;
    KnownNames names;
    tmp.write("settings.ss", "old");
    PlantedEntry planted(tmp, row.kind, tmp.file(".settings.ss.PLANTD"));
    ReplacementFile file(tmp.file("settings.ss"));
    ASSERT_TRUE(file.open());
    std::fputs("new", file.file());
    ASSERT_TRUE(file.commit());
    EXPECT_EQ("new", tmp.read("settings.ss"));
    planted.expectLeftAlone();
  }
  for (const PlantRow& row : kPlantRows) {
    SCOPED_TRACE(std::string("zip: ") + row.why);
    TempDir tmp;
    KnownNames names;
    FakeClock clock;  // the zip's pauses pass at once
    tmp.write("in/a.ms", "minute");
    PlantedEntry planted(tmp, row.kind, tmp.file(".out.ms.zip.PLANTD"));
    char inputs[1][kZipNameSize];
    copyCut(inputs[0], tmp.file("in/a.ms").c_str());
    EXPECT_TRUE(zipFiles(tmp.file("out.ms.zip").c_str(), inputs, 1));
    EXPECT_TRUE(isRegularEntry(tmp.file("out.ms.zip")));
    planted.expectLeftAlone();
  }
}
