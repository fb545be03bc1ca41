#include "shared/ReplacementFile.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "shared/fixedText.h"
#include "shared/randomNumbers.h"
#include "shared/zipFiles.h"
#include "support/CaptureLog.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/plantedEntries.h"

namespace {

bool replaceWith(const std::string& path, const std::string& text, Log* log) {
  ReplacementFile file(path, log);
  return file.open() && std::fputs(text.c_str(), file.file()) >= 0 && file.commit();
}

}  // namespace

TEST(ReplacementFile, ReplacesTheWholeFileWithMode0666) {
  TempDir tmp;
  ScopedUmask mask(077);
  tmp.write("f.txt", "old text, longer than the new");
  ASSERT_TRUE(replaceWith(tmp.file("f.txt"), "new", nullptr));
  EXPECT_EQ("new", tmp.read("f.txt"));
  EXPECT_EQ(0666u, entryModeOf(tmp.file("f.txt")));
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
