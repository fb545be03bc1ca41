/*
 * Tests how QuarnelXmlFormat bundles recorder files into one quarnelformat document. XML files are
 * copied without their declaration, miniSEED files and zips become quarnelwave blocks followed by
 * peak elements, and settings files become quarnelmeta blocks. The fixture's bundle helper passes
 * a list of paths to writeBundle and checks each document in the output for well-formedness.
 * Results are checked by text offsets and substring counts, by decoding mspacket elements back to
 * samples, and by schema validation. Further cases cover zip nesting depth, outputs that cannot be
 * written, a second bundle appended to the same file, and settingToXml's conversion of one
 * settings line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "naming/ChannelNames.h"
#include "products/QuarnelXmlFormat.h"
#include "products/SsFile.h"
#include "products/StationXml.h"
#include "shared/Log.h"
#include "shared/fixedText.h"
#include "support/FileSizeLimitScope.h"
#include "support/CaptureLog.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/WorkFolderTest.h"
#include "support/waveformFixtures.h"
#include "support/xmllint.h"
#include "support/zipArchives.h"

namespace {

std::string mseedFile(const char* name) { return sharedDataDir() + "mseed/" + name; }

// Counts overlapping matches, because each search resumes one byte after the last hit: "aa" occurs
// twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The documents of an output file that holds one bundle after another.
std::vector<std::string> bundlesOf(const std::string& text) {
  std::vector<std::string> out;
  const std::string close = "</quarnelformat>\n";
  std::size_t from = 0;
  // Cuts the text after each closing tag and its newline. Text after the last close is dropped, so
  // "A</quarnelformat>\nB" gives one document.
  for (std::size_t at = text.find(close); at != std::string::npos; at = text.find(close, from)) {
    out.push_back(text.substr(from, at + close.size() - from));
    from = at + close.size();
  }
  return out;
}

// Members are built in the order declared, so log exists before format receives its address; each
// test gets a fresh format object.
class QuarnelXmlFormatTest : public WorkFolderTest {
 protected:
  // A settings file of the recorder serial, written by the settings mirror.
  std::string settingsFile(const std::string& name, const char* serial,
                           const std::vector<std::pair<const char*, const char*>>& more = {}) {
    SsFile ss;
    ss.set("sitename", "ALPHA");
    ss.set("network_code", "NZ");
    ss.set("serial", serial);
    ss.set("storing_chan[0]", "1");
    // A peak line with value, channel and time, and a note holding '&', '<' and '>', which the
    // meta block must escape.
    ss.set("last_peak 0", "0.5 HHZ 2023-04-07 1432 05");
    ss.set("note", "R&D <1>");
    // Later pairs replace earlier keys: {"sitename","BETA"} overrides ALPHA, which is why the
    // second meta block in the first test shows BETA.
    for (const auto& kv : more) ss.set(kv.first, kv.second);
    const std::string path = tmp.file(name);
    EXPECT_TRUE(ss.write(path));
    return path;
  }

  // A bundle of the files into out.xml, checked for well-formedness.
  std::string bundle(const std::vector<std::string>& files, int expected = 1,
                     const std::string& out = "out.xml") {
    const std::list<std::string> list(files.begin(), files.end());
    // The window from 0 to INT32_MAX seconds lets every record in. The count writeBundle returns
    // must equal expected, which is 1 by default and 0 for the unreadable inputs.
    EXPECT_EQ(expected, format.writeBundle(tmp.file(out).c_str(), list, 1.0f, 0, INT32_MAX));
    const std::string text = tmp.read(out);
    // Each document is checked on its own, since a file holding two bundles has two roots and
    // would not itself be well-formed.
    for (const std::string& doc : bundlesOf(text)) EXPECT_TRUE(xmlWellFormedString(doc));
    return text;
  }

  // The fake time is given in microseconds, seconds times 1000000.
  FakeClock clock{1680877925LL * 1000000};  // 2023-04-07 14:32:05 UTC
  CaptureLog log{"xmlformat"};
  QuarnelXmlFormat format{&log};
};

// Inputs: an XML file, a miniSEED file, a settings file, and a zip holding a second miniSEED file
// and a second settings file. The output keeps the XML first, then the wave blocks in input order,
// then every peak, then the meta blocks.
TEST_F(QuarnelXmlFormatTest, FilesZipsPeaksAndSettingsInTheirOrder) {
  tmp.write("a.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<station name=\"a\">\n  <x>1</x>\n</station>\n");
  const std::string b = tmp.file("b.ms");
  writeWholeFile(b, readWholeFile(mseedFile("IU.COLA.00.LH123.steim2.512.mseed")));
  const std::string c = settingsFile("c.ss", "0000abcd");
  const std::string f = settingsFile("f.ss", "0000beef", {{"sitename", "BETA"}});
  writeZip(tmp.file("d.zip"),
           {{"e.ms", readWholeFile(mseedFile("XX.TEST..BHZ.steim1.512.mseed"))}, {"f.ss", readWholeFile(f)}});
  const std::string text = bundle({tmp.file("a.xml"), b, c, tmp.file("d.zip")});

  // The XML body follows the root tag directly with its declaration dropped, and the first wave
  // block comes right after it.
  ASSERT_EQ(
      0u,
      text.find(
          "<quarnelformat>\n<station name=\"a\">\n  <x>1</x>\n</station>\n<quarnelwave>\n  <mspacket>\n"));
  EXPECT_EQ(std::string::npos, text.find("<?xml"));
  const std::size_t waveB = text.find("<quarnelwave>");
  const std::size_t waveE = text.find("<quarnelwave>", waveB + 1);
  const std::size_t peaks = text.find("<peak>");
  const std::size_t metaC = text.find("<quarnelmeta>");
  const std::size_t metaF = text.find("<quarnelmeta>", metaC + 1);
  ASSERT_NE(std::string::npos, metaF);
  EXPECT_LT(waveB, waveE);
  EXPECT_NE(std::string::npos, text.find("<station>COLA</station>", waveB));
  EXPECT_LT(text.find("<station>TEST</station>"), peaks);
  EXPECT_GT(text.find("<station>TEST</station>"), waveE);
  EXPECT_LT(waveE, peaks);
  EXPECT_LT(peaks, metaC);
  EXPECT_EQ(4u, countOf(text, "<peak>"));  // LH1, LH2, LHZ, BHZ
  // 16 is the length of "</quarnelwave>" (14) plus the blank line (2): every wave block ends with
  // an empty line.
  EXPECT_EQ("</quarnelwave>\n\n", text.substr(text.find("</quarnelwave>"), 16));
  EXPECT_EQ(2u, countOf(text, "</quarnelwave>\n\n"));
  const std::string blockC = text.substr(metaC, metaF - metaC);
  const std::string blockF = text.substr(metaF);
  EXPECT_NE(std::string::npos, blockC.find("  <sitename>ALPHA</sitename>\n"));
  EXPECT_NE(std::string::npos, blockF.find("  <sitename>BETA</sitename>\n"));
  for (const std::string* block : {&blockC, &blockF}) {
    EXPECT_NE(std::string::npos, block->find("\n  <setting key=\"storing_chan[0]\">1</setting>\n"));
    EXPECT_NE(std::string::npos,
              block->find("\n  <setting key=\"last_peak 0\">0.5 HHZ 2023-04-07 1432 05</setting>\n"));
    EXPECT_NE(std::string::npos, block->find("\n  <note>R&amp;D &lt;1&gt;</note>\n"));
  }
  // 32 bytes: "</quarnelmeta>" (14), newline, "</quarnelformat>" (16), newline; the last meta
  // block closes the document.
  EXPECT_EQ("</quarnelmeta>\n</quarnelformat>\n", text.substr(text.size() - 32));
  EXPECT_TRUE(log.has("OPEN XML output " + tmp.file("out.xml")));
  // The log names the last three characters of each path, ".ss" and "zip" here, which is what the
  // file type is chosen by.
  EXPECT_TRUE(log.has("WRITING TO XML  " + c + "  last3=.ss"));
  EXPECT_TRUE(log.has("WRITING TO XML  " + tmp.file("d.zip") + "  last3=zip"));
  EXPECT_TRUE(log.has("quarnelxmlformat read " + b + "\n"));
  // a.xml has four lines; without the declaration three are written.
  EXPECT_TRUE(log.has("3 xml lines written"));
  EXPECT_TRUE(log.has("CLOSED XML output " + tmp.file("out.xml")));
}

TEST_F(QuarnelXmlFormatTest, TheSamplesOfTheBundleAreLibmseeds) {
  const std::string path = mseedFile("IU.COLA.00.LHZ.steim2.512.mseed");
  const std::string ms = tmp.file("cola.ms");
  writeWholeFile(ms, readWholeFile(path));
  const std::string text = bundle({ms});
  bool parsed = false;
  // The samples carried in the XML must match a libmseed decode of the same file, record by
  // record.
  const std::vector<DecodedRecord> got = readMspackets(text, false, parsed);
  ASSERT_TRUE(parsed);
  const std::vector<DecodedRecord> expected = decodeWithLibmseed(path);
  ASSERT_EQ(expected.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(expected[i].samples, got[i].samples) << i;
  // The window picks records: 06:55 to 06:56 holds the record of about
  // 06:53:xx-06:56:xx only.
  const std::list<std::string> list = {ms};
  QuarnelXmlFormat narrow(&log);
  // A 60-second window in epoch seconds keeps only the records that overlap it, so one packet and
  // one peak remain.
  ASSERT_EQ(1, narrow.writeBundle(tmp.file("narrow.xml").c_str(), list, 1.0f, 1267253700, 1267253760));
  const std::string part = tmp.read("narrow.xml");
  EXPECT_EQ(1u, countOf(part, "<mspacket>"));
  EXPECT_EQ(1u, countOf(part, "<peak>"));
  EXPECT_TRUE(xmlWellFormedString(part));
}

// Builds a zip of a trigger document, a StationXML document, a settings file and miniSEED data,
// and bundles it alone.
TEST_F(QuarnelXmlFormatTest, AMinuteZipOfTheHubIsWellFormed) {
  SsFile ss;
  const std::vector<std::pair<const char*, const char*>> values = {{"network_code", "NZ"},
                                                                   {"sitename", "ALPHA"},
                                                                   {"location_id", "00"},
                                                                   {"lat", "-37.5"},
                                                                   {"long", "174.75"},
                                                                   {"alt", "120.5"},
                                                                   {"serial", "0123abcd"},
                                                                   {"cpv", "838860.8"},
                                                                   {"sampling_rate", "100"},
                                                                   {"unit", "m/s"},
                                                                   {"custom_sensitivity_A_0", "0.5"},
                                                                   {"custom_sensitivity_A_1", "0.5"},
                                                                   {"custom_sensitivity_A_2", "0.5"},
                                                                   {"storing_chan[0]", "1"}};
  for (const auto& kv : values) ss.set(kv.first, kv.second);
  const std::string settings = tmp.file("zipsrc/ALPHA.ss");
  tmp.write("zipsrc/ALPHA.ss", "");
  ASSERT_TRUE(ss.write(settings));
  ChannelNames names;
  const char* const codes[ChannelNames::kSlots] = {"HHE", "HHN", "HHZ", "", "", "", "SUM"};
  for (int i = 0; i < ChannelNames::kSlots; ++i) copyCut(names.names[i], codes[i]);
  const std::string stationXml = tmp.file("zipsrc/ALPHA.xml");
  ASSERT_EQ(1, StationXml::writeStationXml(stationXml.c_str(), ss, names));
  // The station document is validated before bundling, so a later validation failure points at the
  // copy inside the bundle.
  ASSERT_TRUE(xmlValidatesFile(stationXml, stationXmlSchemaPath()));
  const std::string trigger =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<trigger>\n  <station>ALPHA</station>\n</trigger>\n";
  writeZip(tmp.file("2023-04-07_1432.ALPHA.ms.zip"),
           {{"2023-04-07_1432_05.ALPHA.trig.xml", trigger},
            {"ALPHA.xml", readWholeFile(stationXml)},
            {"ALPHA.ss", readWholeFile(settings)},
            {"2023-04-07_1432.ALPHA.ms",
             readWholeFile(mseedFile("XX.TEST.00.BHZ.40hz.steim2.512.repacked.mseed"))}});
  const std::string text = bundle({tmp.file("2023-04-07_1432.ALPHA.ms.zip")});
  // No declaration survives from the trigger or the station document.
  EXPECT_EQ(0u, countOf(text, "<?xml"));
  EXPECT_EQ(11u, countOf(text, "<mspacket>"));
  EXPECT_EQ(1u, countOf(text, "<quarnelmeta>"));
  const std::size_t from = text.find("<FDSNStationXML");
  const std::string end = "</FDSNStationXML>";
  const std::size_t to = text.find(end);
  ASSERT_NE(std::string::npos, from);
  ASSERT_NE(std::string::npos, to);
  // The StationXML part is cut from the bundle and still validates, showing the copy kept it
  // intact.
  EXPECT_TRUE(xmlValidatesString(text.substr(from, to + end.size() - from) + "\n", stationXmlSchemaPath()));
}

// Serials 0000abcd and 0000ABCD differ only in case and are treated as one: the second file's
// block, holding OTHER, is left out.
TEST_F(QuarnelXmlFormatTest, OneSettingsBlockPerSerial) {
  const std::string one = settingsFile("one.ss", "0000abcd");
  const std::string two = settingsFile("two.ss", "0000ABCD", {{"sitename", "OTHER"}});
  PrintCapture print(1);
  const std::string text = bundle({one, two});
  EXPECT_EQ(1u, countOf(text, "<quarnelmeta>"));
  EXPECT_EQ(std::string::npos, text.find("OTHER"));
  EXPECT_NE(std::string::npos, print.text().find("... already in there\n"));
}

// Only names decide: .txt and .mseed are passed over without a log line, .xyz is logged and then
// reported as unknown, and missing names add nothing, so the bundle is an empty root.
TEST_F(QuarnelXmlFormatTest, NamesDecideWhatIsAdded) {
  tmp.write("notes.txt", "hello\n");
  tmp.write("data.xyz", "<x/>\n");
  tmp.write("a.mseed", readWholeFile(mseedFile("XX.TEST..BHZ.steim1.512.mseed")));
  tmp.write("x.x", "<x/>\n");
  const std::string text =
      bundle({tmp.file("notes.txt"), tmp.file("data.xyz"), tmp.file("a.mseed"), "a.b", ""});
  EXPECT_EQ("<quarnelformat>\n</quarnelformat>\n", text);
  EXPECT_FALSE(log.hasPart("WRITING TO XML  " + tmp.file("notes.txt")));
  EXPECT_FALSE(log.hasPart("WRITING TO XML  " + tmp.file("a.mseed")));
  EXPECT_TRUE(log.has("WRITING TO XML  " + tmp.file("data.xyz") + "  last3=xyz"));
  EXPECT_TRUE(log.has("Huh?  Unknown file: " + tmp.file("data.xyz")));
  FILE* out = std::fopen(tmp.file("direct").c_str(), "w");
  // addFile gives 0 for a missing name, a null path or a null output, yet 1 for notes.txt even
  // though no bundle received it.
  EXPECT_EQ(0, format.addFile(out, "a.b", 1.0f, 0, 1));
  EXPECT_EQ(0, format.addFile(out, nullptr, 1.0f, 0, 1));
  EXPECT_EQ(0, format.addFile(nullptr, "abcd.xml", 1.0f, 0, 1));
  EXPECT_EQ(1, format.addFile(out, tmp.file("notes.txt").c_str(), 1.0f, 0, 1));
  std::fclose(out);
}

TEST_F(QuarnelXmlFormatTest, IncludedXmlIsCopiedWhole) {
  // A bundle included in a bundle loses its own opening and closing.
  tmp.write("in.ss", "");
  const std::string inner = settingsFile("in.ss", "00001234");
  // inner.xml is itself a bundle. Copied into outer, its root tags go (one root remains) and its
  // meta block stays (one quarnelmeta).
  bundle({inner}, 1, "inner.xml");
  // One line of 5000 characters with its declaration, a name outside ASCII
  // and a document type declaration.
  std::string longLine =
      "<?xml version=\"1.0\"?><!DOCTYPE site [<!ELEMENT site ANY>]><site name=\"Z\xC3\xBCrich\">";
  while (longLine.size() < 4980) longLine += "<v a=\"&amp;&#x41;\">Z\xC3\xBCrich</v>";
  longLine += "</site>";
  tmp.write("long.xml", longLine);
  // A byte order mark, a declaration spread over two lines, a comment, a multi-line DOCTYPE, CRLF,
  // a tab and a 0x01 byte.
  tmp.write("doctype.xml",
            "\xEF\xBB\xBF<?xml version=\"1.0\"\n  encoding=\"UTF-8\"?>\n<!-- before -->\n<!DOCTYPE d [\n  "
            "<!ELEMENT d ANY>\n]>\n<d>\r\n\tq\x01</d>\n");
  QuarnelXmlFormat outer(&log);
  const std::list<std::string> list = {tmp.file("inner.xml"), tmp.file("long.xml"), tmp.file("doctype.xml")};
  ASSERT_EQ(1, outer.writeBundle(tmp.file("outer.xml").c_str(), list, 1.0f, 0, 1));
  const std::string text = tmp.read("outer.xml");
  EXPECT_EQ(1u, countOf(text, "<quarnelformat>"));
  EXPECT_EQ(1u, countOf(text, "</quarnelformat>"));
  EXPECT_EQ(1u, countOf(text, "<quarnelmeta>"));  // the inner block, copied
  // The part from <site onward, with its newline, appears: declaration and DOCTYPE are cut from
  // the middle of the same line.
  EXPECT_NE(std::string::npos, text.find(longLine.substr(longLine.find("<site")) + "\n"));
  // The comment and body are kept byte for byte, including CR and the control byte.
  EXPECT_NE(std::string::npos, text.find("<!-- before -->\n<d>\r\n\tq\x01</d>\n"));
  EXPECT_EQ(std::string::npos, text.find("DOCTYPE"));
  EXPECT_EQ(std::string::npos, text.find("<?xml"));
  EXPECT_EQ(std::string::npos, text.find("encoding"));
  // The control byte was in the file: everything else is well-formed.
  std::string clean = text;
  // 0x01 is not allowed in XML 1.0, so that byte alone is removed before the check.
  clean.erase(clean.find('\x01'), 1);
  EXPECT_TRUE(xmlWellFormedString(clean));
}

TEST_F(QuarnelXmlFormatTest, ZipsOpenFourLevelsDeep) {
  const std::string record = readWholeFile(mseedFile("XX.TEST..BHZ.steim1.512.mseed"));
  // level[0] is empty so that an index equals the nesting depth.
  const std::string level[] = {"", "l1.zip", "l2.zip", "l3.zip", "l4.zip", "l5.zip", "l6.zip"};
  // l6 holds deep.ms; l4 also holds four.ms beside l5.
  writeZip(tmp.file("z/l6.zip"), {{"deep.ms", record}});
  writeZip(tmp.file("z/l5.zip"), {{"l6.zip", readWholeFile(tmp.file("z/l6.zip"))}});
  writeZip(tmp.file("z/l4.zip"),
           {{"four.ms", record.substr(0, 512)}, {"l5.zip", readWholeFile(tmp.file("z/l5.zip"))}});
  // Wraps each level into the one above it, building l3, then l2, then l1.
  for (int i = 3; i >= 1; --i) {
    writeZip(tmp.file("z/" + level[i]), {{level[i + 1], readWholeFile(tmp.file("z/" + level[i + 1]))}});
  }
  const std::string text = bundle({tmp.file("z/l1.zip")});
  // four.ms, at depth four, is read; l5 is refused as too deep, so deep.ms never appears.
  EXPECT_EQ(1u, countOf(text, "<mspacket>"));
  EXPECT_TRUE(log.hasPart("l5.zip is nested too deep, left out"));
}

TEST_F(QuarnelXmlFormatTest, AFileWithoutRecordsGivesAnEmptyWaveBlock) {
  // 600 bytes of 'x': one 512-byte piece and 88 leftover bytes, none of it a record. That zip is
  // then stored inside a second zip of the same name.
  writeZip(tmp.file("self.zip"), {{"x.ms", std::string(600, 'x')}});
  const std::string once = readWholeFile(tmp.file("self.zip"));
  writeZip(tmp.file("self.zip"), {{"self.zip", once}});
  const std::string text = bundle({tmp.file("self.zip")});
  // A file without records still opens and closes one wave block, with no peaks or packets.
  EXPECT_EQ("<quarnelformat>\n<quarnelwave>\n</quarnelwave>\n\n</quarnelformat>\n", text);
  EXPECT_TRUE(log.hasPart("pieces of 512 bytes without a record skipped"));
}

TEST_F(QuarnelXmlFormatTest, AFullDiskGivesZero) {
  const std::string ms = tmp.file("x.ms");
  writeWholeFile(ms, readWholeFile(mseedFile("IU.COLA.00.LHZ.steim2.512.mseed")));
  const std::list<std::string> list = {ms, settingsFile("s.ss", "0000abcd")};
  {
    // An ordinary file that takes no more bytes, as a full disk.
    FileSizeLimitScope limit(200);
    EXPECT_EQ(0, format.writeBundle(tmp.file("full.xml").c_str(), list, 1.0f, 0, INT32_MAX));
  }
  EXPECT_TRUE(log.hasPart("QuarnelXmlFormat.writeBundle(), cannot write " + tmp.file("full.xml")))
      << log.all();
  // A device is no file of ours: refused at the open.
  EXPECT_EQ(0, format.writeBundle("/dev/full", list, 1.0f, 0, INT32_MAX));
  EXPECT_TRUE(log.hasPart("QuarnelXmlFormat.writeBundle(), cannot open /dev/full: not a regular file"));
  // A missing folder also gives 0.
  EXPECT_EQ(0, format.writeBundle(tmp.file("no/such/folder/out.xml").c_str(), list, 1.0f, 0, 1));
}

TEST_F(QuarnelXmlFormatTest, ASecondBundleFollowsTheFirst) {
  const std::string s = settingsFile("s.ss", "0000abcd");
  const std::string one = tmp.file("one.ms");
  const std::string two = tmp.file("two.ms");
  writeWholeFile(one, readWholeFile(mseedFile("XX.TEST..BHZ.steim1.512.mseed")));
  writeWholeFile(two, readWholeFile(mseedFile("IU.COLA.00.LHZ.steim1.512.repacked.mseed")));
  // Both calls write to out.xml, so the second bundle follows the first in the same file.
  bundle({one, s});
  const std::string text = bundle({two, s});
  const std::vector<std::string> docs = bundlesOf(text);
  ASSERT_EQ(2u, docs.size());
  EXPECT_EQ(text, docs[0] + docs[1]);
  EXPECT_EQ(1u, countOf(docs[0], "<quarnelmeta>"));
  // The same format object remembers the serial, so the second bundle gets no meta block.
  EXPECT_EQ(0u, countOf(docs[1], "<quarnelmeta>"));
  EXPECT_EQ(1u, countOf(docs[0], "<peak>"));
  // Peaks carry over as well: the second bundle lists two, one of them the BHZ channel seen in the
  // first.
  EXPECT_EQ(2u, countOf(docs[1], "<peak>"));
  EXPECT_NE(std::string::npos, docs[1].find("<channel>BHZ</channel>", docs[1].find("<peak>")));
}

TEST_F(QuarnelXmlFormatTest, UnreadableInputsAreLeftOut) {
  PrintCapture print(1);
  // Every input is missing, so the count is 0 and only the empty root is written.
  const std::string text = bundle({tmp.file("gone.xml"), tmp.file("gone.ms"), tmp.file("gone.ss")}, 0);
  EXPECT_EQ("<quarnelformat>\n</quarnelformat>\n", text);
  EXPECT_TRUE(log.has("writeXML FAILED TO OPEN " + tmp.file("gone.xml")));
  EXPECT_TRUE(log.hasPart("writeWave FAILED TO OPEN " + tmp.file("gone.ms")));
  FILE* out = std::fopen(tmp.file("direct").c_str(), "w");
  // writeMeta with a null path returns 0 and prints "path is NULL".
  EXPECT_EQ(0, format.writeMeta(out, nullptr));
  std::fclose(out);
  const std::string printed = print.text();
  EXPECT_NE(std::string::npos, printed.find("Cant open file [" + tmp.file("gone.ss") + "]\n"));
  EXPECT_NE(std::string::npos, printed.find("path is NULL\n"));
}

// A key that can stand as an element name (letters, underscore, hyphen, dot, no leading digit, no
// colon) becomes the element; any other key moves into a key attribute of a setting element.
// Quotes around key and value are dropped and &, < and > are escaped.
TEST(SettingToXmlTest, NamesStayAndOthersBecomeAttributes) {
  const struct {
    const char* line;
    const char* xml;
  } cases[] = {
      {"\"sitename\"=\"ALPHA\"", "<sitename>ALPHA</sitename>"},
      {"_a-b.c=1", "<_a-b.c>1</_a-b.c>"},
      {"storing_chan[0]=1", "<setting key=\"storing_chan[0]\">1</setting>"},
      {"last_peak 0=1.5 HHZ", "<setting key=\"last_peak 0\">1.5 HHZ</setting>"},
      {"1st=x", "<setting key=\"1st\">x</setting>"},
      {"ns:key=x", "<setting key=\"ns:key\">x</setting>"},
      {"a&b=<\">", "<setting key=\"a&amp;b\">&lt;&gt;</setting>"},
      {"note=R&D <1>", "<note>R&amp;D &lt;1&gt;</note>"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(settingToXml(c.line, out)) << c.line;
    EXPECT_EQ(c.xml, out);
    EXPECT_TRUE(xmlWellFormedString(out));
  }
  std::string out;
  // Comments and lines without '=' convert to nothing.
  EXPECT_FALSE(settingToXml("# comment", out));
  EXPECT_FALSE(settingToXml("no pair", out));
  // Escaping makes the longest line that converts several times longer;
  // it is still written whole.
  const std::string longest = std::string(32, 'k') + "=" + std::string(86, '&');
  ASSERT_TRUE(settingToXml(longest.c_str(), out));
  EXPECT_EQ(2 * 32 + 5 + 86 * 5u, out.size());
  // One more byte, 120 in all, is no longer taken as a key/value line.
  EXPECT_FALSE(settingToXml((longest + "&").c_str(), out));  // no key/value line any more
}

}  // namespace
