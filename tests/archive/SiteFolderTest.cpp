#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "archive/SiteFolder.h"
#include "server/HubGlobalsGuard.h"
#include "shared/Log.h"
#include "shared/folders.h"
#include "shared/linkedPath.h"
#include "shared/printing.h"
#include "shared/userFolders.h"
#include "support/CaptureLog.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/plantedEntries.h"

namespace {

constexpr uint32_t kSerial = 0x01000abc;

class SiteFolderTest : public ::testing::Test {
 protected:
  SiteFolderTest() : globals(tmp.path()) {
    printFlag.store(0);  // keeps log echoes off the console
    sites.init((tmp.path() + "req/").c_str());
    root = tmp.path() + "req/sites/";
  }

  // The same questions for paths under root.
  bool exists(const std::string& rel) const { return pathExists(root + rel); }
  mode_t modeOf(const std::string& rel) const { return ::modeOf(root + rel); }
  time_t mtimeOf(const std::string& rel) const { return ::mtimeOf(root + rel); }

  TempDir tmp;
  HubGlobalsGuard globals;
  SiteFolder sites;
  std::string root;
};

}  // namespace

TEST_F(SiteFolderTest, MarkerPaths) {
  struct Row {
    const char* why;
    const char* station;
    const char* network;
    const char* rel;  // under root; null: no path
  };
  const Row rows[] = {
      {"plain", "WEL", "NZ", "NZ/WEL.01000abc"},
      {"empty network", "WEL", "", "__/WEL.01000abc"},
      {"null network", "WEL", nullptr, "__/WEL.01000abc"},
      {"network '_'", "WEL", "_", "__/WEL.01000abc"},
      {"network cut at 2", "WEL", "NZX", "NZ/WEL.01000abc"},
      {"station cut at 6", "WELLING", "NZ", "NZ/WELLIN.01000abc"},
      {"the cut part is what is checked", "ABCDEF/..", "NZ", "NZ/ABCDEF.01000abc"},
      {"empty station", "", "NZ", nullptr},
      {"null station", nullptr, "NZ", nullptr},
      {"station climbing up", "../x", "NZ", nullptr},
      {"station with a slash", "a/b", "NZ", nullptr},
      {"station with a backslash", "a\\b", "NZ", nullptr},
      {"station '.'", ".", "NZ", nullptr},
      {"station with a control byte", "W\x01L", "NZ", nullptr},
      {"station with a high byte", "W\xc3\xa9", "NZ", nullptr},
      {"network '..'", "WEL", "..", nullptr},
      {"network '.'", "WEL", ".", nullptr},
      {"network with a slash", "WEL", "/", nullptr},
      {"network with a tab", "WEL", "N\t", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const char* path = sites.markerPath(r.station, r.network, kSerial);
    if (r.rel == nullptr) {
      EXPECT_EQ(nullptr, path);
    } else {
      ASSERT_NE(nullptr, path);
      EXPECT_EQ(root + r.rel, path);
    }
  }
  SiteFolder disabled;
  EXPECT_EQ(nullptr, disabled.markerPath("WEL", "NZ", kSerial));
}

// Create and remove find the same file for every network form, so no
// marker outlives its session.
TEST_F(SiteFolderTest, RemoveFindsWhatCreateMade) {
  for (const char* network : {"NZ", "", "_"}) {
    SCOPED_TRACE(network);
    const std::string folder = std::strlen(network) == 2 ? network : "__";
    sites.createMarker("WEL", network, kSerial, nullptr);
    ASSERT_TRUE(exists(folder + "/WEL.01000abc"));
    EXPECT_EQ(0666u, modeOf(folder + "/WEL.01000abc"));
    EXPECT_EQ(0777u, modeOf(folder));
    sites.createMarker("AKL", network, 0x01000def, nullptr);
    sites.removeMarker("WEL", network, kSerial);
    EXPECT_FALSE(exists(folder + "/WEL.01000abc"));
    EXPECT_TRUE(exists(folder));  // another marker is still in it
    sites.removeMarker("AKL", network, 0x01000def);
    EXPECT_FALSE(exists(folder));
  }
}

TEST_F(SiteFolderTest, UnsafeCodesAreRefusedAndLogged) {
  {
    Log log("sites");
    sites.createMarker("../..", "NZ", kSerial, &log);
    sites.createMarker("WEL", "..", kSerial, &log);
    sites.createMarker("W\nL", "NZ", kSerial, &log);
    sites.removeMarker("x/y", "NZ", kSerial, &log);
    NameList list;
    sites.getSites(list, "../../..", &log);
    EXPECT_TRUE(list.empty());
  }
  // Nothing was made outside the network folders, nor in them.
  EXPECT_FALSE(exists("NZ"));
  EXPECT_FALSE(exists("../NZ"));
  const std::string logText = readLogs(tmp.path(), "sites");
  EXPECT_NE(std::string::npos,
            logText.find("SiteFolder.createMarker(), unsafe code refused: network [NZ] station "
                         "[../..] serial 01000abc"));
  EXPECT_NE(std::string::npos,
            logText.find("SiteFolder.createMarker(), unsafe code refused: network [..] station "
                         "[WEL] serial 01000abc"));
  // A control byte is shown as '?', so it cannot break the log line.
  EXPECT_NE(std::string::npos, logText.find("station [W?L]"));
  EXPECT_NE(std::string::npos, logText.find("SiteFolder.removeMarker(), unsafe code refused"));
  EXPECT_NE(std::string::npos, logText.find("SiteFolder.getSites(), unsafe network refused: [../../..]"));
}

TEST_F(SiteFolderTest, TouchActsAtMostEvery11Seconds) {
  FakeClock clock;
  clock.setSeconds(time(nullptr));  // file times are compared with the clock
  const time_t start = clockNowSeconds();
  sites.touchMarker("WEL", "NZ", kSerial, nullptr);  // missing: created
  ASSERT_TRUE(exists("NZ/WEL.01000abc"));
  // A new file carries the real time, which may have passed a second since.
  EXPECT_NEAR(static_cast<double>(start), static_cast<double>(mtimeOf("NZ/WEL.01000abc")), 1.0);

  unlink((root + "NZ/WEL.01000abc").c_str());  // an outside program deletes it
  clock.advance(10 * 1000000LL);
  sites.touchMarker("WEL", "NZ", kSerial, nullptr);
  EXPECT_FALSE(exists("NZ/WEL.01000abc"));  // 10 s: nothing done

  clock.advance(1 * 1000000LL);
  sites.touchMarker("WEL", "NZ", kSerial, nullptr);
  ASSERT_TRUE(exists("NZ/WEL.01000abc"));  // 11 s: re-created

  clock.advance(100 * 1000000LL);
  sites.touchMarker("WEL", "NZ", kSerial, nullptr);
  EXPECT_EQ(start + 111, mtimeOf("NZ/WEL.01000abc"));  // an existing marker gets the time now
}

TEST_F(SiteFolderTest, ClearKeepsOnlyWhatHasNoDot) {
  sites.createMarker("WEL", "NZ", kSerial, nullptr);
  sites.createMarker("AKL", "NZ", 0x01000def, nullptr);
  sites.createMarker("ABC", "US", 0x01000001, nullptr);
  tmp.write("req/sites/XX/README", "kept");
  tmp.write("req/sites/XX/old.01000002", "");
  tmp.write("req/sites/YY/deep/a.b", "");
  tmp.write("req/sites/notes", "kept");
  // A link to a folder outside is not followed.
  tmp.write("outside/keep.me", "x");
  ASSERT_EQ(0, plantLink((tmp.path() + "outside").c_str(), (root + "link.dir").c_str()));

  sites.clear();

  EXPECT_FALSE(exists("NZ"));
  EXPECT_FALSE(exists("US"));
  EXPECT_FALSE(exists("YY"));
  EXPECT_TRUE(exists("XX/README"));
  EXPECT_FALSE(exists("XX/old.01000002"));
  EXPECT_TRUE(exists("notes"));
  EXPECT_TRUE(tmp.exists("outside/keep.me"));
  EXPECT_TRUE(exists(""));  // root stays
}

TEST_F(SiteFolderTest, ListsAndSitesText) {
  sites.createMarker("WEL", "NZ", kSerial, nullptr);
  sites.createMarker("AKL", "NZ", 0x01000def, nullptr);
  sites.createMarker("ABC", "US", 0x01000001, nullptr);
  tmp.write("req/sites/NZ/a.b", "");  // too short to be a marker

  NameList list;
  sites.getSites(list, "NZ");
  EXPECT_EQ(3u, list.size());
  sites.getSites(list, "");
  EXPECT_EQ(4u, list.size());  // every network; the list was emptied first
  sites.getSites(list, "ZZ");
  EXPECT_TRUE(list.empty());

  NameList names{"kept"};
  sites.siteNames(names, nullptr);
  names.sort();
  EXPECT_EQ((NameList{"ABC.01000001", "AKL.01000def", "WEL.01000abc", "kept"}), names);

  std::string text;
  {
    Log log("sites");
    text = sites.sitesText("NZ", &log);
  }
  EXPECT_EQ(26u, text.size());
  EXPECT_NE(std::string::npos, text.find("WEL.01000abc,"));
  EXPECT_NE(std::string::npos, text.find("AKL.01000def,"));
  EXPECT_NE(std::string::npos, readLogs(tmp.path(), "sites").find("Sites: " + text));
}

TEST_F(SiteFolderTest, SitesTextHoldsEveryMarkerOfABigNetwork) {
  for (uint32_t i = 0; i < 120; ++i) sites.createMarker("STA", "NZ", 0x01000000 + i, nullptr);
  const std::string text = sites.sitesText("NZ", nullptr);
  EXPECT_EQ(120u * 13u, text.size());
  for (uint32_t i = 0; i < 120; ++i) {
    char name[32];
    snprintf(name, sizeof(name), "STA.%08x,", 0x01000000 + i);
    EXPECT_NE(std::string::npos, text.find(name)) << name;
  }
}

TEST_F(SiteFolderTest, InitExpandsUserDirIntoItsOwnCopy) {
  copyCut(userDir, (tmp.path() + "home").c_str());
  char requestDir[200] = "%U/req/";
  SiteFolder other;
  other.init(requestDir);
  EXPECT_STREQ("%U/req/", requestDir);
  EXPECT_EQ(tmp.path() + "home/req/sites/", other.getRoot());
  EXPECT_TRUE(tmp.exists("home/req/sites"));
  // Before init every operation answers empty.
  SiteFolder notInitialised;
  EXPECT_EQ("", notInitialised.sitesText("NZ", nullptr));
}

// The root must name the sites folder whole: a request folder so long that
// "sites/" would be cut leaves the object disabled, so clear() never empties
// the request folder itself.
TEST_F(SiteFolderTest, RootIsNeverCut) {
  struct Row {
    std::size_t requestChars;  // length of the request folder text, ending in '/'
    bool enabled;
  };
  const Row rows[] = {{192, true}, {193, false}, {198, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.requestChars);
    // One folder level below tmp, named so that each row gets its own.
    const std::string number = std::to_string(r.requestChars);
    const std::string inRequest =
        number + std::string(r.requestChars - tmp.path().size() - number.size() - 1, 'r') + "/";
    const std::string requestDir = tmp.path() + inRequest;
    ASSERT_EQ(r.requestChars, requestDir.size());
    tmp.write(inRequest + "x.req", "a request");
    tmp.write(inRequest + "request/a.b", "a request");
    SiteFolder other;
    other.init(requestDir.c_str());
    EXPECT_EQ(r.enabled, other.isEnabled());
    if (r.enabled) {
      EXPECT_EQ(requestDir + "sites/", other.getRoot());
    }
    other.clear();
    other.createMarker("WEL", "NZ", kSerial, nullptr);
    EXPECT_TRUE(tmp.exists(inRequest + "x.req"));
    EXPECT_TRUE(tmp.exists(inRequest + "request/a.b"));
    EXPECT_EQ(r.enabled, tmp.exists(inRequest + "sites/NZ/WEL.01000abc"));
  }
}

// Outside programs write this folder: entries deep below it, whose paths
// run to 767..769 characters and beyond, are cleared through descriptors
// like any other, and the walk ends.
TEST_F(SiteFolderTest, EntriesOfLongPathsAreClearedToo) {
  for (const std::size_t length : {767u, 768u, 769u}) {
    SCOPED_TRACE(length);
    // Folders of up to 200 characters down to the wanted path length.
    std::string rel = "NZ";
    while (root.size() + rel.size() + 201 < length) rel += "/" + std::string(200, 'd');
    rel += "/" + std::string(length - root.size() - rel.size() - 1, 'e');
    ASSERT_EQ(length, (root + rel).size());
    ASSERT_TRUE(std::filesystem::create_directories(root + rel + "/s"));
    sites.clear();  // returns: no crash
    EXPECT_FALSE(exists(rel + "/s"));
    EXPECT_FALSE(exists("NZ"));
    std::error_code ec;
    std::filesystem::remove_all(root + "NZ", ec);
  }
}

// A link, FIFO or folder planted at a marker's name: createMarker neither
// hangs nor writes or changes modes through it, logs one line and leaves
// it; a link planted at the network folder keeps its target's mode.
TEST_F(SiteFolderTest, APlantedMarkerIsLeftAlone) {
  for (const PlantRow& plant : kPlantRows) {
    SCOPED_TRACE(plant.why);
    TempDir other;
    makeDirs((root + "NZ/").c_str(), true);
    const std::string marker = root + "NZ/WEL.01000abc";
    const PlantedEntry entry(other, plant.kind, marker);
    CaptureLog log("test");
    returnsWithin([&] { sites.createMarker("WEL", "NZ", kSerial, &log); }, marker);
    EXPECT_EQ(1, linesMentioning(log.lines, marker)) << log.all();
    EXPECT_TRUE(log.hasPrefix("Failed to create file " + marker + ". ")) << log.all();
    entry.expectLeftAlone();
    std::remove(marker.c_str());
    rmdir(marker.c_str());
  }
  TempDir other;
  makeFolder(other.file("elsewhere"));
  chmod(other.file("elsewhere").c_str(), 0700);
  makeLink(other.file("elsewhere"), root + "XX");
  sites.createMarker("WEL", "XX", kSerial, nullptr);
  EXPECT_EQ(0700u, ::modeOf(other.file("elsewhere")));
}

// A link planted at a network folder, or at the sites folder itself, leads
// nowhere: no marker is made, touched or removed through it, clear() does
// not empty what it points to, and what it points to keeps its mode.
TEST_F(SiteFolderTest, ALinkedNetworkOrSitesFolderIsNeverEntered) {
  FakeClock clock;
  TempDir other;
  const std::string victim = other.file("victim/");
  makeFolder(victim);
  chmod(victim.c_str(), 0700);
  writeWholeFile(victim + "WEL.01000abc", "victim");
  writeWholeFile(victim + "notes.txt", "victim");
  makeFolder(victim + "sub");
  const time_t before = ::mtimeOf(victim + "WEL.01000abc");
  makeLink(victim, root + "XX");
  CaptureLog log("test");
  sites.createMarker("WEL", "XX", kSerial, &log);
  EXPECT_EQ(1, linesMentioning(log.lines, root + "XX/WEL.01000abc")) << log.all();
  EXPECT_TRUE(log.hasPrefix("Failed to create file " + root + "XX/WEL.01000abc. ")) << log.all();
  clock.advance(3600LL * 1000000);
  sites.touchMarker("WEL", "XX", kSerial, &log);
  sites.removeMarker("WEL", "XX", kSerial, &log);
  sites.clear();
  EXPECT_EQ("victim", readWholeFile(victim + "WEL.01000abc"));
  EXPECT_EQ(before, ::mtimeOf(victim + "WEL.01000abc"));
  EXPECT_EQ("victim", readWholeFile(victim + "notes.txt"));
  EXPECT_TRUE(pathExists(victim + "sub"));
  EXPECT_EQ(0700u, ::modeOf(victim));
  EXPECT_TRUE(isSymbolicLink((root + "XX").c_str())) << "the link itself is not the hub's to remove";

  // The sites folder itself swapped for a link to the victim.
  ASSERT_EQ(0, unlink((root + "XX").c_str()));
  ASSERT_EQ(0, rmdir(root.c_str()));
  makeLink(victim, root.substr(0, root.size() - 1));
  sites.clear();
  sites.createMarker("WEL", "NZ", kSerial, &log);
  EXPECT_EQ("victim", readWholeFile(victim + "notes.txt"));
  EXPECT_TRUE(pathExists(victim + "sub"));
  EXPECT_FALSE(pathExists(victim + "NZ"));
}
