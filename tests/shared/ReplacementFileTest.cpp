#include "shared/ReplacementFile.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/CaptureLog.h"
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

// A link, a FIFO or a folder planted at the name: the link or FIFO is
// replaced by the new file (one line says so) and what a link pointed to is
// never touched; a folder stays, and the write fails.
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
    EXPECT_TRUE(written);
    EXPECT_TRUE(isRegularEntry(entry.path()));
    EXPECT_EQ("new text", tmp.read("settings.ss"));
    EXPECT_EQ(1, linesMentioning(log.lines, entry.path())) << log.all();
    EXPECT_TRUE(log.hasPart(": replaced")) << log.all();
  }
}
