/*
 * Tests the StationXML builder by filling an SsFile with a fixed set of recorder settings,
 * applying each case's changes and building the document with a given set of channel codes. Most
 * cases then write the text to a numbered temporary file, check it against the StationXML schema
 * with xmllint and read single values back by XPath, so they test both validity and content. The
 * FakeClock fixes "now", which is the Created value used when the settings time is missing or
 * malformed. The last tests cover the file-writing entry points: a missing settings file, failed
 * writes, replacing a file, and several threads writing at once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "naming/ChannelNames.h"
#include "products/SsFile.h"
#include "products/StationXml.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/xmllint.h"

namespace {

using Settings = std::vector<std::pair<const char*, std::string>>;

// The recorder of the stored reference document: four sensitivities, so
// five Channel blocks.
const Settings kNominal = {
    {"network_code", "NZ"},
    {"time", "2023-04-07 1234 56"},
    {"sitename", "ALPHA"},
    {"location_id", "00"},
    {"lat", "-37.5"},
    {"long", "174.75"},
    {"alt", "120.5"},
    {"serial", "0123abcd"},
    {"firmware_version", "2.1.7"},
    {"build_number", "4600"},
    {"stalta_enable", "1"},
    {"sta", "1"},
    {"lta", "30"},
    {"stalta_threshold", "4"},
    {"trig_filt_lo_freq", "0.5"},
    {"trig_filt_hi_freq", "10"},
    {"level_trigger_enable", "0"},
    {"level_trigger_level", "0.01"},
    {"v_supply", "12.5"},
    {"temperature", "21"},
    {"card_free_pc", "88"},
    {"sats", "9"},
    {"card_total", "32GB"},
    {"cpv", "838860.8"},
    {"sampling_rate", "100"},
    {"sensor_name", "GS-11D"},
    {"sensor_sn", "S1234"},
    {"unit", "m/s"},
    {"unit_B", "g"},
    {"custom_sensitivity_A_0", "0.5"},
    {"custom_sensitivity_A_1", "0.5"},
    {"custom_sensitivity_A_2", "0.5"},
    {"custom_sensitivity_B", "0.25"},
    {"gain_A_0", "2"},
    {"gain_A_1", "2"},
    {"gain_A_2", "2"},
    {"gain_B_0", "1"},
};

// Slots 4 and 5 are empty, so the nominal document gets five Channel blocks: the four named codes
// plus SUM from the seventh slot.
ChannelNames fiveChannels() {
  ChannelNames names;
  const char* const codes[ChannelNames::kSlots] = {"HHE", "HHN", "HHZ", "HHO", "", "", "SUM"};
  for (int i = 0; i < ChannelNames::kSlots; ++i) copyCut(names.names[i], codes[i]);
  return names;
}

// The nominal settings with changes; an empty value of a change removes the key.
void fill(SsFile& ss, const Settings& changes) {
  // Nominal values go in first so that a change for the same key either overrides it or, with an
  // empty value, erases it.
  for (const auto& kv : kNominal) ss.set(kv.first, kv.second);
  for (const auto& kv : changes) {
    if (kv.second.empty()) {
      ss.erase(kv.first);
    } else {
      ss.set(kv.first, kv.second);
    }
  }
}

// Builds in memory only; the file-writing paths are tested separately by writeStationXml and
// writeStationXmlFromSs.
std::string build(const Settings& changes, const ChannelNames& names = fiveChannels()) {
  SsFile ss;
  fill(ss, changes);
  std::string doc;
  StationXml::buildStationXml(doc, ss, names);
  return doc;
}

// XPath over the default namespace: "Station/Channel[@code='HHZ']/@code"
// becomes string(//*[local-name()='Station']/*[local-name()='Channel'][@code='HHZ']/@code).
std::string xpathOf(const std::string& path) {
  std::string out = "string(/";
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    std::string step = path.substr(from, slash - from);
    // Attribute steps are copied as they are, because local-name() matching applies only to the
    // element steps.
    if (!step.empty() && step[0] == '@') {
      out += "/" + step;
    } else {
      std::string filter;
      const std::size_t bracket = step.find('[');
      // A bracketed predicate such as [@code='HHZ'] is split off and placed after the name test,
      // so it filters the matched elements.
      if (bracket != std::string::npos) {
        filter = step.substr(bracket);
        step = step.substr(0, bracket);
      }
      out += "/*[local-name()='" + step + "']" + filter;
    }
    // When no slash was found, slash was set to path.size(), so this stops after the last step.
    if (slash == path.size()) break;
    from = slash + 1;
  }
  return out + ")";
}

class StationXmlTest : public ::testing::Test {
 protected:
  // Writes the document, validates it and reads the values at the paths.
  std::vector<std::string> validateAndRead(const std::string& doc, const std::vector<std::string>& paths) {
    // The counter is incremented before use, so each call in a test writes a fresh file (doc1.xml,
    // doc2.xml, ...) and no earlier document is overwritten.
    const std::string file = tmp.file("doc" + std::to_string(++_count) + ".xml");
    writeWholeFile(file, doc);
    // EXPECT rather than ASSERT, so the values are still read and compared when validation fails.
    EXPECT_TRUE(xmlValidatesFile(file, stationXmlSchemaPath()));
    std::vector<std::string> values;
    for (const std::string& p : paths) values.push_back(xmllintXpath(file, xpathOf(p)));
    return values;
  }

  TempDir tmp;
  // The value is in microseconds; its whole seconds are the fallback Created time expected by the
  // creation-time and missing-file tests.
  FakeClock clock{1680877925LL * 1000000};  // 2023-04-07 14:32:05 UTC
  QuietConsole quiet;

 private:
  int _count = 0;
};

// Proves the validator can fail: a known-good example passes, while a broken date and a truncated
// document are rejected, so the passes in the other tests carry weight.
TEST_F(StationXmlTest, TheHarnessTellsGoodFromBad) {
  const std::string dir = sharedDataDir() + "stationxml/";
  EXPECT_TRUE(xmlValidatesFile(dir + "example-1.1-XX.ABCD-obspy-Test.xml", stationXmlSchemaPath()));
  std::string example = readWholeFile(dir + "example-1.1-XX.ABCD-obspy-Test.xml");
  const std::size_t created = example.find("<Created>");
  ASSERT_NE(std::string::npos, created);
  // created + 9 skips the nine-character "<Created>" tag, so the first ten characters of its value
  // are replaced.
  example.replace(created + 9, 10, "2024-01-01 00");  // not an xs:dateTime
  EXPECT_FALSE(xmlValidatesString(example, stationXmlSchemaPath()));
  EXPECT_FALSE(xmlValidatesString("<FDSNStationXML", stationXmlSchemaPath()));
}

TEST_F(StationXmlTest, NominalDocumentMatchesTheStoredCopy) {
  const std::string doc = build({});
  // A byte-for-byte match, so any change in layout or number format needs the stored copy updated
  // too.
  EXPECT_EQ(readWholeFile(std::string(QH_SOURCE_DIR) + "/tests/products/stationXmlNominal.xml"), doc);
  const std::vector<std::string> v = validateAndRead(
      doc, {"Created", "Network/Station/TotalNumberChannels", "Network/Station/Channel[@code='HHE']/Azimuth",
            "Network/Station/Channel[@code='HHE']/Dip", "Network/Station/Channel[@code='HHZ']/Azimuth",
            "Network/Station/Channel[@code='HHZ']/Dip", "Network/Station/Channel[@code='HHN']/Dip",
            "Network/Station/Channel[@code='HHO']/Azimuth",
            "Network/Station/Channel[@code='HHO']/Response/InstrumentSensitivity/InputUnits/Name",
            "Network/Station/Channel[@code='HHE']/Response/InstrumentSensitivity/Value",
            "Network/Station/Channel[@code='HHE']/Response/Stage[@number='1']/StageGain/Value",
            "Network/Station/Channel[@code='HHE']/Response/Stage[@number='2']/StageGain/Value",
            "Network/Station/Channel[@code='HHE']/Response/Stage[@number='3']/StageGain/Value",
            "Network/Station/Latitude"});
  // Worked numbers: the time "2023-04-07 1234 56" gives 12:34:56; stage 1 is gain_A_0 (2), stage 2
  // is cpv 838860.8, written as 838860.812500, and stage 3 is the sensitivity 0.5. The sensitivity
  // is 2 × 838860.8125 × 0.5 = 838860.8125, written with two decimals as 838860.81. HHO takes its
  // input units from unit_B ("g").
  const std::vector<std::string> expected = {
      "2023-04-07T12:34:56", "5",        "90.0",          "0.0",      "0.0",      "90.0", "0.0", "0.0", "g",
      "838860.81",           "2.000000", "838860.812500", "0.500000", "-37.50000"};
  EXPECT_EQ(expected, v);
  // Counted blocks: E, N, Z, O and the sum.
  std::size_t blocks = 0;
  // The trailing space keeps the search to Channel start tags; each search resumes one character
  // past the last match.
  for (std::size_t at = doc.find("<Channel "); at != std::string::npos; at = doc.find("<Channel ", at + 1))
    ++blocks;
  EXPECT_EQ(5u, blocks);
  EXPECT_NE(std::string::npos, doc.find("<Channel code = \"HHO\" locationCode = \"00\">"));
  // The document must end with these exact indents and blank lines.
  const std::string end = "      </Channel>\n\n    </Station>\n  </Network>\n</FDSNStationXML>\n\n";
  EXPECT_EQ(end, doc.substr(doc.size() - end.size()));
}

TEST_F(StationXmlTest, ChannelRules) {
  ChannelNames noSum = fiveChannels();
  // A two-character seventh code, which the rows show means no SUM block.
  copyCut(noSum.names[6], "SU");
  ChannelNames onlyO;
  // Only the O slot keeps a code, so the E, N and Z slots are empty.
  for (int i = 0; i < 3; ++i) copyCut(onlyO.names[i], "");
  copyCut(onlyO.names[3], "HHO");
  ChannelNames odd = fiveChannels();
  copyCut(odd.names[3], "HHI");
  struct Row {
    const char* why;
    Settings changes;
    ChannelNames names;
    std::vector<std::string> written;  // channel codes, in order
    std::vector<std::string> paths;
    std::vector<std::string> values;
  };
  const std::string sum = "Network/Station/Channel[@code='SUM']/";
  // In the first row, the two remaining sensitivities are averaged over three channels, (0.5 +
  // 0.5) / 3 = 0.333333, and TotalNumberChannels stays 5 although only four blocks are written. So
  // the declared count is asserted separately from the written codes; with only HHO written, the
  // count is 2.
  const Row rows[] = {
      {"N without sensitivity is left out but counted and averaged",
       {{"custom_sensitivity_A_1", ""}},
       fiveChannels(),
       {"HHE", "HHZ", "HHO", "SUM"},
       {"Network/Station/TotalNumberChannels", sum + "Response/Stage[@number='3']/StageGain/Value",
        sum + "Response/Stage[@number='1']/StageGain/Value", sum + "Azimuth", sum + "Dip"},
       {"5", "0.333333", "2.000000", "0.0", "0.0"}},
      {"unit_B falls back to unit",
       {{"unit_B", ""}},
       fiveChannels(),
       {"HHE", "HHN", "HHZ", "HHO", "SUM"},
       {"Network/Station/Channel[@code='HHO']/Response/InstrumentSensitivity/InputUnits/Name"},
       {"m/s"}},
      {"sensor name from custom_name, then unknown",
       {{"sensor_name", ""}, {"custom_name", "Own"}, {"sensor_sn", ""}},
       fiveChannels(),
       {"HHE", "HHN", "HHZ", "HHO", "SUM"},
       {"Network/Station/Channel[@code='HHE']/Sensor/Type",
        "Network/Station/Channel[@code='HHE']/Sensor/SerialNumber"},
       {"Own", "unknown"}},
      {"no custom_name either",
       {{"sensor_name", ""}},
       fiveChannels(),
       {"HHE", "HHN", "HHZ", "HHO", "SUM"},
       {"Network/Station/Channel[@code='SUM']/Sensor/Description"},
       {"unknown"}},
      {"no sum when the seventh code is short",
       {},
       noSum,
       {"HHE", "HHN", "HHZ", "HHO"},
       {"Network/Station/TotalNumberChannels"},
       {"5"}},
      {"no sum without an E, N or Z code",
       {},
       onlyO,
       {"HHO"},
       {"Network/Station/TotalNumberChannels"},
       {"2"}},
      {"placeholder codes are three characters and are written",
       {},
       ChannelNames(),
       {"  E", "  N", "  Z", "  O", "SUM"},
       {"Network/Station/Channel[@code='  Z']/Dip"},
       {"90.0"}},
      {"a code ending in I is left out", {}, odd, {"HHE", "HHN", "HHZ", "SUM"}, {}, {}},
      {"lat -1 is the unknown position",
       {{"lat", "-1"}},
       fiveChannels(),
       {"HHE", "HHN", "HHZ", "HHO", "SUM"},
       {"Network/Station/Latitude", "Network/Station/Channel[@code='HHZ']/Latitude"},
       {"0.00000", "0.00000"}},
  };
  // Each row is checked twice: first for which codes are written and in what order, then for
  // schema validity and the values at its paths.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const std::string doc = build(r.changes, r.names);
    std::vector<std::string> codes;
    for (std::size_t at = doc.find("<Channel code = \""); at != std::string::npos;
         at = doc.find("<Channel code = \"", at + 1)) {
      // 17 is the length of `<Channel code = "`; three characters are taken, which is why the
      // placeholder codes such as "  Z" are checked with their leading spaces.
      codes.push_back(doc.substr(at + 17, 3));
    }
    EXPECT_EQ(r.written, codes);
    // Rows with no paths still have their document validated, and their empty value list is
    // compared with an empty result.
    EXPECT_EQ(r.values, validateAndRead(doc, r.paths));
  }
}

// XPath returns unescaped text, so reading back the raw character proves it was escaped in the
// document and still validates. A control byte or a lone Latin-1 byte reads back as '?', while a
// valid UTF-8 sequence is kept; the firmware row shows Model reads "Zenpo" whatever the firmware
// value is.
TEST_F(StationXmlTest, OutsideTextIsEscaped) {
  struct Row {
    const char* why;
    Settings changes;
    std::string path;
    std::string value;
  };
  const Row rows[] = {
      {"'&' in the sensor name",
       {{"sensor_name", "A&B"}},
       "Network/Station/Channel[@code='HHE']/Sensor/Type",
       "A&B"},
      {"'<' in the sensor name",
       {{"sensor_name", "A<B"}},
       "Network/Station/Channel[@code='HHE']/Sensor/Description",
       "A<B"},
      {"'\"' in the sensor serial",
       {{"sensor_sn", "S\"1"}},
       "Network/Station/Channel[@code='HHE']/Sensor/SerialNumber",
       "S\"1"},
      {"'&' in the serial", {{"serial", "01&<2"}}, "Network/Station/Equipment/SerialNumber", "01&<2"},
      {"'\"' in the sitename", {{"sitename", "A\"B&"}}, "Network/Station/@code", "A\"B&"},
      {"'<' in the network", {{"network_code", "<N"}}, "Network/@code", "<N"},
      {"'\"' in the location",
       {{"location_id", "\"0"}},
       "Network/Station/Channel[@code='HHZ']/@locationCode",
       "\"0"},
      {"a control byte",
       {{"sensor_name",
         "A\x01"
         "B"}},
       "Network/Station/Channel[@code='HHE']/Sensor/Type",
       "A?B"},
      {"a Latin-1 byte",
       {{"sensor_name", "caf\xe9"}},
       "Network/Station/Channel[@code='HHE']/Sensor/Type",
       "caf?"},
      {"UTF-8 stays",
       {{"sensor_name", "caf\xc3\xa9"}},
       "Network/Station/Channel[@code='HHE']/Sensor/Type",
       "caf\xc3\xa9"},
      {"'&' in the unit",
       {{"unit", "m&s"}},
       "Network/Station/Channel[@code='SUM']/Response/InstrumentSensitivity/InputUnits/Name",
       "m&s"},
      {"'<' in the firmware version",
       {{"firmware_version", "1<2"}},
       "Network/Station/Equipment/Model",
       "Zenpo"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(std::vector<std::string>{r.value}, validateAndRead(build(r.changes), {r.path}));
  }
}

// Only a complete "YYYY-MM-DD HHMM SS" value that names a real date and time is used; each
// malformed row falls back to the clock's time.
TEST_F(StationXmlTest, CreationTimeOrTheCurrentUtcTime) {
  struct Row {
    const char* why;
    std::string time;  // "" removes the key
    const char* created;
  };
  const char* now = "2023-04-07T14:32:05";
  const Row rows[] = {
      {"a settings time", "2023-04-07 1234 56", "2023-04-07T12:34:56"},
      {"a leap day", "2024-02-29 2359 59", "2024-02-29T23:59:59"},
      {"missing", "", now},
      {"empty", " ", now},
      {"short", "2023-04-07 12", now},
      {"long", "2023-04-07 1234 567", now},
      {"not digits", "2023-04-07 12x4 56", now},
      {"month 13", "2023-13-07 1234 56", now},
      {"day 0", "2023-04-00 1234 56", now},
      {"no leap day", "2023-02-29 1234 56", now},
      {"hour 25", "2023-04-07 2534 56", now},
      {"second 60", "2023-04-07 1234 60", now},
      {"year 0", "0000-04-07 1234 56", now},
      {"other separators", "2023/04/07T1234:56", now},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // A lone space in the table marks "key present but empty", as opposed to "", which removes the
    // key.
    std::string value = r.time == " " ? std::string() : r.time;
    SsFile ss;
    fill(ss, {});
    if (r.time.empty()) {
      ss.erase("time");
    } else {
      ss.set("time", value);
    }
    std::string doc;
    StationXml::buildStationXml(doc, ss, fiveChannels());
    EXPECT_EQ(std::vector<std::string>{r.created}, validateAndRead(doc, {"Created"}));
  }
}

// Values the schema would refuse, or that are out of range or not finite, are written as zero; the
// checks apply to the written value. That is why 89.999999, which prints as 90.00000, becomes 0
// like 90, while -90 and ±180 longitude are kept. A non-finite sensitivity leaves HHE out entirely
// (its Dip reads "") and brings the SUM stage 3 value and sensitivity down to 0.
TEST_F(StationXmlTest, NumbersTheSchemaRefusesBecomeZero) {
  struct Row {
    const char* why;
    Settings changes;
    std::vector<std::string> paths;
    std::vector<std::string> values;
  };
  const std::string lat = "Network/Station/Latitude";
  const std::string lon = "Network/Station/Longitude";
  const std::string hhe = "Network/Station/Channel[@code='HHE']/";
  const std::string sum = "Network/Station/Channel[@code='SUM']/";
  const Row rows[] = {
      {"lat 90", {{"lat", "90"}}, {lat, hhe + "Latitude"}, {"0.00000", "0.00000"}},
      {"lat -90", {{"lat", "-90"}}, {lat}, {"-90.00000"}},
      {"lat 91", {{"lat", "91"}}, {lat}, {"0.00000"}},
      {"lat written as 90", {{"lat", "89.999999"}}, {lat}, {"0.00000"}},
      {"lat nan", {{"lat", "nan"}}, {lat}, {"0.00000"}},
      {"lat 1e39", {{"lat", "1e39"}}, {lat}, {"0.00000"}},
      {"long 180", {{"long", "180"}}, {lon}, {"180.00000"}},
      {"long -180", {{"long", "-180"}}, {lon}, {"-180.00000"}},
      {"long 181", {{"long", "181"}}, {lon}, {"0.00000"}},
      {"long -inf", {{"long", "-inf"}}, {lon}, {"0.00000"}},
      {"alt nan", {{"alt", "nan"}}, {"Network/Station/Elevation"}, {"0.0"}},
      {"gain inf",
       {{"gain_A_0", "inf"}},
       {hhe + "Response/Stage[@number='1']/StageGain/Value", hhe + "Response/InstrumentSensitivity/Value",
        sum + "Response/Stage[@number='1']/StageGain/Value"},
       {"0.000000", "0.00", "0.000000"}},
      {"cpv 1e39",
       {{"cpv", "1e39"}},
       {hhe + "Response/Stage[@number='2']/StageGain/Value", hhe + "Response/InstrumentSensitivity/Value"},
       {"0.000000", "0.00"}},
      {"sensitivity nan leaves the channel out and the sum at 0",
       {{"custom_sensitivity_A_0", "nan"}},
       {hhe + "Dip", sum + "Response/Stage[@number='3']/StageGain/Value",
        sum + "Response/InstrumentSensitivity/Value"},
       {"", "0.000000", "0.00"}},
      {"gains that overflow their sum",
       {{"gain_A_0", "3e38"}, {"gain_A_1", "3e38"}},
       {sum + "Response/Stage[@number='1']/StageGain/Value"},
       {"0.000000"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(r.values, validateAndRead(build(r.changes), r.paths));
  }
}

// A missing settings file still produces a valid file and returns 1; the default document has one
// block, SUM with an empty location code, so the unindexed Channel paths read that block.
TEST_F(StationXmlTest, MissingSettingsFileGivesADocumentOfDefaults) {
  const std::string out = tmp.file("station.xml");
  EXPECT_EQ(1,
            StationXml::writeStationXmlFromSs(tmp.file("missing.ss").c_str(), out.c_str(), fiveChannels()));
  const std::string doc = readWholeFile(out);
  EXPECT_EQ(0u, doc.find("<?xml"));
  const std::vector<std::string> v =
      validateAndRead(doc, {"Created", "Network/@code", "Network/Station/Latitude",
                            "Network/Station/Channel/@code", "Network/Station/Channel/Sensor/Type",
                            "Network/Station/Channel/Response/InstrumentSensitivity/Value",
                            "Network/Station/TotalNumberChannels"});
  const std::vector<std::string> expected = {
      "2023-04-07T14:32:05", "", "0.00000", "SUM", "unknown", "0.00", "5"};
  EXPECT_EQ(expected, v);
  std::size_t blocks = 0;
  for (std::size_t at = doc.find("<Channel "); at != std::string::npos; at = doc.find("<Channel ", at + 1))
    ++blocks;
  EXPECT_EQ(1u, blocks);
  EXPECT_NE(std::string::npos, doc.find("<Channel code = \"SUM\" locationCode = \"\">"));

  // A stored settings file is read.
  SsFile ss;
  fill(ss, {});
  ASSERT_TRUE(ss.write(tmp.file("ALPHA.ss")));
  EXPECT_EQ(1, StationXml::writeStationXmlFromSs(tmp.file("ALPHA.ss").c_str(), out.c_str(), fiveChannels()));
  EXPECT_NE(std::string::npos, readWholeFile(out).find("<Station code = \"ALPHA\">"));
}

TEST_F(StationXmlTest, WritingReplacesTheFileOrSaysWhyNot) {
  SsFile ss;
  fill(ss, {});
  const std::string path = tmp.file("response/ALPHA.xml");
  {
    // Printing is captured with it switched on, so the two failure messages can be compared in
    // order: one for the null path, one for the missing folder.
    PrintCapture print(1);
    EXPECT_EQ(0, StationXml::writeStationXml(nullptr, ss, fiveChannels()));
    EXPECT_EQ(0, StationXml::writeStationXml(path.c_str(), ss, fiveChannels())) << "no folder";
    EXPECT_EQ("NULL StationXML file\nCannot write StationXML file " + path + "\n", print.text());
  }
  // A longer old file must be fully replaced, with no leftover bytes after the new document.
  writeWholeFile(path, "old text that is longer than nothing");
  EXPECT_EQ(1, StationXml::writeStationXml(path.c_str(), ss, fiveChannels()));
  EXPECT_EQ(build({}), readWholeFile(path));
  NameList files;
  // Listing the folder after the write shows that only the target remains, so nothing from the
  // write is left beside it.
  listFilesIn(tmp.file("response/"), files, false);
  EXPECT_EQ(NameList{"ALPHA.xml"}, files) << "no temporary file is left";
}

TEST_F(StationXmlTest, SeveralThreadsWriteAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> results(4, 0);
  for (int i = 0; i < 4; ++i) {
    // Each thread writes only its own element of results and its own file; results is read only
    // after every thread is joined.
    threads.emplace_back([this, i, &results] {
      SsFile ss;
      fill(ss, {{"sitename", "S" + std::to_string(i)}});
      const std::string path = tmp.file("t" + std::to_string(i) + ".xml");
      for (int n = 0; n < 5; ++n) results[i] += StationXml::writeStationXml(path.c_str(), ss, fiveChannels());
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(5, results[i]);
    // Each file must contain its own thread's sitename, so concurrent writes did not mix content
    // between files.
    EXPECT_NE(std::string::npos,
              tmp.read("t" + std::to_string(i) + ".xml").find("code = \"S" + std::to_string(i) + "\""));
  }
}

}  // namespace
