/*
 * Tests SsFile, a mirror of a recorder's settings. parseLine stores "key=value" replies in a key
 * map and marks the mirror dirty, extract copies values into typed fields read by the getters, and
 * write, load, writeSettings, writeMinimal and writeStationXmlResponse put the settings on disk.
 * The file cases check quoting, the folders and names that are accepted, and which keys are kept.
 * Globals such as downloadDir and runMode are held by HubGlobalsGuard during those cases. The last
 * case checks that PacketList takes the build number from the mirror it is given.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "link/PacketList.h"
#include "naming/ChannelNames.h"
#include "products/SsFile.h"
#include "server/HubGlobalsGuard.h"
#include "shared/Log.h"
#include "shared/fixedText.h"
#include "shared/printing.h"
#include "shared/userFolders.h"
#include "support/ConsoleCapture.h"
#include "support/TempDir.h"

namespace {

// A mirror filled with "key=value" replies, then extracted.
void reply(SsFile& ss, std::initializer_list<const char*> lines) {
  // A failing ASSERT returns from this helper only, so a refused line skips extract without ending
  // the test.
  for (const char* line : lines) ASSERT_TRUE(ss.parseLine(line)) << line;
  ss.extract();
}

TEST(SsFile, StartsWithOnlyTheFormatKeyAndUnchanged) {
  SsFile ss;
  // A fresh mirror holds only format=quarnelmeta and is not dirty.
  EXPECT_FALSE(ss.isDirty());
  ASSERT_EQ(1u, ss.values().size());
  EXPECT_EQ("quarnelmeta", ss.values().at("format"));
}

TEST(SsFile, RepliesAreShorterThanEightyCharacters) {
  struct Row {
    const char* why;
    std::string line;
    bool accepted;
  };
  const std::string head = "key=";
  // "key=" is 4 bytes: with 75 more the line has 79 and is taken, with 76 it has 80 and is
  // refused. A trailing CRLF does not count.
  const Row rows[] = {
      {"79 characters", head + std::string(75, 'v'), true},
      {"80 characters", head + std::string(76, 'v'), false},
      {"the line end does not count", head + std::string(75, 'v') + "\r\n", true},
      {"no '='", "justtext", false},
      {"a comment", "#key=1", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    SsFile ss;
    EXPECT_EQ(r.accepted, ss.parseLine(r.line.c_str()));
    // A refused line neither stores its key nor marks a change.
    EXPECT_EQ(r.accepted, ss.has("key"));
    EXPECT_EQ(r.accepted, ss.isDirty());
  }
}

TEST(SsFile, NilErasesTheKeyWithoutMarkingAChange) {
  SsFile ss;
  reply(ss, {"sitename=ALPHA"});
  ss.clearDirty();
  // The value nil removes the key but leaves the dirty flag clear; the typed site name keeps ALPHA
  // through the next extract.
  EXPECT_TRUE(ss.parseLine("sitename=nil"));
  EXPECT_FALSE(ss.has("sitename"));
  EXPECT_FALSE(ss.isDirty());
  // The typed field keeps its last text through the next extract.
  ss.extract();
  char site[SsFile::kShortTextSize];
  ss.getSiteName(site, sizeof site);
  EXPECT_STREQ("ALPHA", site);
  // "nil" inside a longer value is an ordinary value.
  EXPECT_TRUE(ss.parseLine("unit=nils"));
  EXPECT_TRUE(ss.has("unit"));
  EXPECT_TRUE(ss.isDirty());
}

TEST(SsFile, ReadOnlySuffixIsCutOnLookupOnly) {
  TempDir tmp;
  SsFile ss;
  reply(ss, {"serial=0123abcd (ro)", "unit=a (ro)", "unit_B= (ro)", "network_code=XY (ro) Z"});
  EXPECT_STREQ("0123abcd", ss.getSerialText());
  // The serial text is read as hexadecimal, with the suffix cut off first.
  EXPECT_EQ(0x0123abcdu, ss.getSerialNumber());
  char text[SsFile::kShortTextSize];
  ss.getUnit(text, sizeof text);
  EXPECT_STREQ("a", text) << "6 characters are cut";
  ss.getUnitB(text, sizeof text);
  EXPECT_STREQ(" (ro)", text) << "5 characters are not";
  ss.getNetworkCode(text, sizeof text);
  EXPECT_STREQ("XY", text) << "cut at the suffix wherever it lies";
  std::string stored;
  ASSERT_TRUE(ss.get("serial", stored));
  // The stored value, and the written file, keep the " (ro)" suffix.
  EXPECT_EQ("0123abcd (ro)", stored);

  ASSERT_TRUE(ss.write(tmp.file("settings.ss")));
  const std::string file = tmp.read("settings.ss");
  EXPECT_NE(std::string::npos, file.find("\"serial\"=\"0123abcd (ro)\"\n")) << file;
  // The format key is always the first line of the file.
  EXPECT_EQ(0u, file.find("\"format\"=\"quarnelmeta\"\n")) << file;
}

TEST(SsFile, SerialIsAlwaysWrittenInQuotes) {
  TempDir tmp;
  SsFile ss;
  reply(ss, {"serial=12345678", "build_number=4600"});
  ASSERT_TRUE(ss.write(tmp.file("s.ss")));
  const std::string file = tmp.read("s.ss");
  // The serial stays in quotes even when all digits, while build_number is written bare.
  EXPECT_NE(std::string::npos, file.find("\"serial\"=\"12345678\"\n")) << file;
  EXPECT_NE(std::string::npos, file.find("\"build_number\"=4600\n")) << file;

  SsFile back;
  EXPECT_TRUE(back.load(tmp.file("s.ss")));
  EXPECT_STREQ("12345678", back.getSerialText());
  // "12345678" is read as hex, 0x12345678, not as a decimal number.
  EXPECT_EQ(0x12345678u, back.getSerialNumber());
  EXPECT_EQ(4600, back.getBuildNumber());
}

TEST(SsFile, ExtractFillsTheTypedFields) {
  struct Row {
    const char* why;
    std::initializer_list<const char*> lines;
    float gainFactor, gainA0, sensitivity, sensitivityB;
  };
  // gain maps 2→4, 3→8 and 6→64, and 7 or -1 to 1; gain_A_0 follows that factor unless set itself.
  // For sensitivity, custom_sensitivity_A_0 beats custom_sensitivity, which beats sens;
  // sensitivity B follows unless custom_sensitivity_B is set.
  const Row rows[] = {
      {"nothing set", {"x=1"}, 1, 1, 1, 1},
      {"gain 3 is 8, and gain_A_0 follows it", {"gain=3"}, 8, 8, 1, 1},
      {"gain 6 is 64", {"gain=6"}, 64, 64, 1, 1},
      {"gain 7 is 1", {"gain=7"}, 1, 1, 1, 1},
      {"gain -1 is 1", {"gain=-1"}, 1, 1, 1, 1},
      {"gain_A_0 of its own", {"gain=2", "gain_A_0=3.5"}, 4, 3.5f, 1, 1},
      {"the most specific sensitivity wins", {"sens=2", "custom_sensitivity_A_0=5"}, 1, 1, 5, 5},
      {"custom_sensitivity over sens", {"sens=2", "custom_sensitivity=3"}, 1, 1, 3, 3},
      {"sensitivity B of its own", {"sens=2", "custom_sensitivity_B=0.25"}, 1, 1, 2, 0.25f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    SsFile ss;
    reply(ss, r.lines);
    EXPECT_FLOAT_EQ(r.gainFactor, ss.getGainFactor());
    EXPECT_FLOAT_EQ(r.gainA0, ss.getGainA0());
    EXPECT_FLOAT_EQ(r.sensitivity, ss.getSensitivity());
    EXPECT_FLOAT_EQ(r.sensitivityB, ss.getSensitivityB());
  }

  SsFile ss;
  reply(ss, {"v_supply=12.5", "temperature=-3", "sats=9", "long=7.25", "lat=-37.5", "alt=120",
             "card_free_pc=55.5", "unit=m/s", "unit_B=g", "sitename=VERYLONGSITE", "network_code=NZ"});
  // With no serial, build number or cpv: "00000000", 0, -1, and the float nearest 838860.8, which
  // is 838860.8125.
  EXPECT_STREQ("00000000", ss.getSerialText());
  EXPECT_EQ(0u, ss.getSerialNumber());
  EXPECT_EQ(-1, ss.getBuildNumber());
  EXPECT_FLOAT_EQ(838860.8125f, ss.getCpv());
  EXPECT_FLOAT_EQ(12.5f, ss.getVSupply());
  EXPECT_FLOAT_EQ(-3.0f, ss.getTemperature());
  EXPECT_EQ(9, ss.getSats());
  EXPECT_FLOAT_EQ(7.25f, ss.getLongitude());
  EXPECT_FLOAT_EQ(-37.5f, ss.getLatitude());
  EXPECT_FLOAT_EQ(120.0f, ss.getAltitude());
  EXPECT_FLOAT_EQ(55.5f, ss.getCardFreePc());
  char text[SsFile::kShortTextSize];
  EXPECT_TRUE(ss.getUnit(text, sizeof text));
  EXPECT_STREQ("m/s", text);
  ss.getUnitB(text, sizeof text);
  EXPECT_STREQ("g", text);
  EXPECT_TRUE(ss.getSiteName(text, sizeof text));
  EXPECT_STREQ("VERYLON", text) << "an 8-byte field";
  // The copying getters never write past the caller's buffer.
  char small[3];
  // A 3-byte buffer gets "VE" plus the terminator and the call returns false; a null buffer
  // returns false as well.
  EXPECT_FALSE(ss.getSiteName(small, sizeof small));
  EXPECT_STREQ("VE", small);
  EXPECT_FALSE(ss.getNetworkCode(nullptr, 0));
}

TEST(SsFile, LastPeaksNeedValueChannelAndTime) {
  SsFile ss;
  // A peak needs value, channel and time. "7 HHO" has no time, so slot 1 is cleared; slot 2 was
  // never set and -1 is out of range, and both read as empty or 0.
  reply(ss, {"last_peak 0=123.5 HHZ 2023-04-07 1234 56", "last_peak 1=7 HHO"});
  EXPECT_FLOAT_EQ(123.5f, ss.getLastPeakValue(0));
  EXPECT_STREQ("HHZ", ss.getLastPeakChannel(0));
  EXPECT_EQ(1680870896u, ss.getLastPeakTime(0));  // 2023-04-07 12:34:56 UTC
  EXPECT_FLOAT_EQ(0.0f, ss.getLastPeakValue(1)) << "no time: cleared";
  EXPECT_STREQ("", ss.getLastPeakChannel(1));
  EXPECT_EQ(0u, ss.getLastPeakTime(1));
  EXPECT_STREQ("", ss.getLastPeakChannel(2));
  EXPECT_EQ(0u, ss.getLastPeakTime(-1));

  LastPeak peak;
  EXPECT_TRUE(peak.parse("1.5 ABCDEFGHIJ 2023-04-07 1234 56"));
  EXPECT_STREQ("ABCDEFG", peak.channel) << "7 characters of the channel";
  // A failed parse also clears the channel.
  EXPECT_FALSE(peak.parse("1.5"));
  EXPECT_STREQ("", peak.channel);
}

TEST(SsFile, ChannelCountsLookAtThreeOrFourChannels) {
  struct Row {
    const char* why;
    std::initializer_list<const char*> lines;
    bool channel4;
    int storing, tele;
  };
  // Only the value 1 counts, and the vsum key adds one. The fourth channel counts only when
  // hasChannel4: ch4_active decides if it is a number, otherwise the presence of location_B_0
  // does.
  const Row rows[] = {
      {"nothing set", {"x=1"}, false, 0, 0},
      {"two channels and the sum on three",
       {"storing_chan[0]=1", "storing_chan[2]=1", "storing_vsum=1"},
       false,
       3,
       0},
      {"a value of 2 does not count", {"storing_chan[0]=2", "tele_chan[1]=1"}, false, 0, 1},
      {"the fourth channel is not looked at on three",
       {"storing_chan[3]=1", "tele_chan[0]=1", "tele_vsum=1"},
       false,
       0,
       2},
      {"location_B_0 makes four", {"location_B_0=", "storing_chan[3]=1"}, true, 1, 0},
      {"ch4_active 1 makes four", {"ch4_active=1", "tele_chan[3]=1"}, true, 0, 1},
      {"ch4_active 0 wins over location_B_0",
       {"ch4_active=0", "location_B_0=00", "storing_chan[3]=1"},
       false,
       0,
       0},
      {"a ch4_active that is no number falls back", {"ch4_active=yes", "location_B_0=00"}, true, 0, 0},
      {"all five",
       {"ch4_active=1", "storing_chan[0]=1", "storing_chan[1]=1", "storing_chan[2]=1", "storing_chan[3]=1",
        "storing_vsum=1"},
       true,
       5,
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    SsFile ss;
    // No extract here: the counts are read from the key map itself.
    for (const char* line : r.lines) ss.parseLine(line);
    EXPECT_EQ(r.channel4, ss.hasChannel4());
    EXPECT_EQ(r.storing, ss.storingChannelCount());
    EXPECT_EQ(r.tele, ss.teleChannelCount());
  }
}

TEST(SsFile, ShouldWriteAnswersEverySecondCall) {
  SsFile ss;
  ss.parseLine("unit=m/s");
  ASSERT_TRUE(ss.isDirty());
  // While dirty, calls alternate false, true, false; once cleared, the answer stays false.
  EXPECT_FALSE(ss.shouldWrite());
  EXPECT_TRUE(ss.shouldWrite());
  EXPECT_FALSE(ss.shouldWrite());
  ss.clearDirty();
  EXPECT_FALSE(ss.shouldWrite());
}

TEST(SsFile, WriteSettingsNeedsARecorderFolderName) {
  TempDir tmp;
  HubGlobalsGuard globals(tmp.path());
  printFlag.store(0);
  copyCut(downloadDir, tmp.file("download/").c_str());
  {
    // The block ends the Log's lifetime before readLogs reads its files.
    Log log("ss");
    SsFile ss;
    ss.parseLine("sitename=ALPHA");
    // Only AL.01234567, with eight characters after the dot, is taken. Shorter suffixes and names
    // holding '/' or '..' are refused and create no folder.
    EXPECT_FALSE(ss.writeSettings("ALP.01234", &log)) << "9 characters";
    EXPECT_FALSE(tmp.exists("download/ALP.01234"));
    EXPECT_TRUE(ss.writeSettings("AL.01234567", &log));
    EXPECT_NE(std::string::npos,
              tmp.read("download/AL.01234567/settings.ss").find("\"sitename\"=\"ALPHA\"\n"));
    EXPECT_FALSE(ss.writeSettings("../../a.0123", &log));
    EXPECT_FALSE(ss.writeSettings("a/b.01234567", &log));
    EXPECT_FALSE(tmp.exists("a.0123"));
    EXPECT_FALSE(ss.writeSettings(nullptr, &log));
  }
  const std::string logText = readLogs(tmp.path(), "ss");
  EXPECT_NE(std::string::npos, logText.find("Writing " + tmp.path() + "download/AL.01234567/settings.ss"));
  EXPECT_NE(std::string::npos, logText.find("SsFile.writeSettings(), refused folder name"));
  EXPECT_EQ(std::string::npos, logText.find("a.0123/settings.ss")) << logText;
}

TEST(SsFile, ResponseDocumentStaysInsideTheResponseFolder) {
  TempDir tmp;
  HubGlobalsGuard globals(tmp.file("base/"));
  printFlag.store(0);
  runMode = kRunModeConsole;
  const ChannelNames channels;
  {
    SsFile ss;
    // With no site name nothing is written; names that climb with .. or contain '/' are refused,
    // and no response folder is made.
    EXPECT_FALSE(ss.writeStationXmlResponse(channels, false)) << "no site name";
    ss.parseLine("sitename=../../a");
    EXPECT_FALSE(ss.writeStationXmlResponse(channels, true));
    ss.parseLine("sitename=a/b");
    EXPECT_FALSE(ss.writeStationXmlResponse(channels, true));
  }
  EXPECT_FALSE(tmp.exists("a.xml"));
  EXPECT_FALSE(tmp.exists("base/response"));

  SsFile ss;
  // The lookup fills the 8-byte field first, so only a short name loses its suffix.
  ss.parseLine("sitename=AB (ro)");
  EXPECT_TRUE(ss.writeStationXmlResponse(channels, false));
  const std::string doc = tmp.read("base/response/AB.xml");
  EXPECT_NE(std::string::npos, doc.find("<Station code = \"AB\">")) << doc;

  // In this run mode the document goes under lxsuiteRoot/response instead of base/response.
  runMode = kRunModeTavorin;
  copyCut(lxsuiteRoot, tmp.file("lx").c_str());
  EXPECT_TRUE(ss.writeStationXmlResponse(channels, false));
  EXPECT_TRUE(tmp.exists("lx/response/AB.xml"));
}

TEST(SsFile, WriteMinimalHoldsOnlyItsKeys) {
  TempDir tmp;
  QuietConsole quiet;
  SsFile ss;
  reply(ss, {"sitename=ALPHA", "serial=0123abcd", "unit=m/s", "gain=2"});
  // Writes <folder>/gain.ss holding format, sitename, serial and the named key; unit is left out.
  // A key containing "../" or 130 characters long is refused.
  ASSERT_TRUE(ss.writeMinimal(tmp.path().c_str(), "gain"));
  EXPECT_EQ("\"format\"=\"quarnelmeta\"\n\"sitename\"=\"ALPHA\"\n\"serial\"=\"0123abcd\"\n\"gain\"=2\n",
            tmp.read("gain.ss"));
  EXPECT_FALSE(ss.writeMinimal(tmp.path().c_str(), "../gain"));
  EXPECT_FALSE(ss.writeMinimal(tmp.path().c_str(), std::string(130, 'g').c_str()));
}

TEST(PacketList, SetSsFileKeepsTheBuildNumber) {
  // Probe only exposes PacketList's protected members to the test.
  class Probe : public PacketList {
   public:
    int build() const { return _buildNumber; }
    SettingsMirror* settings() const { return _settings; }
  };
  SsFile ss;
  reply(ss, {"build_number=4559"});
  Probe list;
  list.setSsFile(&ss);
  EXPECT_EQ(4559, list.build());
  EXPECT_EQ(&ss, list.settings());
  // setSsFile copies the build number and keeps the pointer; null sets the number back to 0.
  list.setSsFile(nullptr);
  EXPECT_EQ(0, list.build());
}

}  // namespace
