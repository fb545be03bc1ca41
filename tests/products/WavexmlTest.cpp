/*
 * Checks turning miniSEED records into indented XML mspacket text and into peak records holding
 * each channel's extreme, its time and the record mean. It covers the exact text layout, the time
 * window that findPeak applies, and merging peaks per channel in PeakList. Real recordings,
 * decoded here and by libmseed, must give the same samples, codes, rates and units once the text
 * is parsed back with readMspackets. Records come from fixture files or from packInts and
 * packSamples. Refused records (non-integer encodings, cut records, other packet types, null or
 * short buffers) must give empty or null text and a log line captured by the fixture's CaptureLog.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "link/MorvathPacket.h"
#include "products/PeakList.h"
#include "products/PeakRecord.h"
#include "products/Wavexml.h"
#include "shared/Log.h"
#include "shared/miniseed.h"
#include "support/CaptureLog.h"
#include "support/ConsoleCapture.h"
#include "support/TempDir.h"
#include "support/waveformFixtures.h"
#include "support/xmllint.h"

namespace {

// 2020-01-01 12:00:00 UTC.
constexpr int64_t kNoon = 1577880000;
// Record start times are in microseconds, so adding 300 shows as .000300 in the start time.
constexpr hptime_t kNoonMicros = kNoon * 1000000LL;

std::string mseedFile(const char* name) { return sharedDataDir() + "mseed/" + name; }

// Texts of every record of a buffer, walked by record length as the bundle
// writer walks a file; the peaks are gathered in peaks.
std::string textsOf(const std::vector<uint8_t>& bytes, Wavexml& wave, PeakList* peaks = nullptr) {
  std::string all;
  std::size_t pos = 0;
  // Stops once less than a minimum record remains.
  while (bytes.size() - pos >= kRecordSize) {
    const RecordSpan span = recordSpanAt(bytes.data() + pos, bytes.size() - pos);
    // Bytes that do not start a record are skipped a minimum record length at a time.
    if (!span.isRecord) {
      pos += kRecordSize;
      continue;
    }
    // A record claiming more bytes than remain ends the walk instead of being read past the
    // buffer.
    if (span.length > bytes.size() - pos) break;
    PeakRecord peak;
    // A window from 0 to INT32_MAX seconds takes in every start time these fixtures use.
    const char* text =
        wave.findPeak(bytes.data() + pos, static_cast<int>(span.length), 1.0f, 0, INT32_MAX, peak);
    // A null text means the record was refused or fell outside the window; it adds neither text
    // nor a peak.
    if (text != nullptr) {
      all += text;
      if (peaks != nullptr) peaks->add(peak);
    }
    pos += span.length;
  }
  return all;
}

std::vector<int32_t> allSamples(const std::vector<DecodedRecord>& records) {
  std::vector<int32_t> out;
  for (const DecodedRecord& r : records) out.insert(out.end(), r.samples.begin(), r.samples.end());
  return out;
}

// log is declared before wave, so the Wavexml's log outlives it.
class WavexmlTest : public ::testing::Test {
 protected:
  QuietConsole quiet;
  CaptureLog log{"wavexml"};
  Wavexml wave{&log};
};

// Units follow the second character of a three-character channel. H, L and M give m/s, N gives
// m/s2, D gives kPa and G gives g. Other letters, other lengths and null give a single space.
TEST(UnitsForTest, ByTheInstrumentLetter) {
  const struct {
    const char* channel;
    const char* units;
  } cases[] = {{"HHZ", "m/s"}, {"HNZ", "m/s2"}, {"HDF", "kPa"}, {"BGZ", "g"},  {"LHZ", "m/s"}, {"EMZ", "m/s"},
               {"HLZ", "m/s"}, {"BXZ", " "},    {"HZ", " "},    {"HHZ1", " "}, {"", " "}};
  for (const auto& c : cases) EXPECT_STREQ(c.units, unitsFor(c.channel)) << c.channel;
  EXPECT_STREQ(" ", unitsFor(nullptr));
}

// The layout is fixed to the character. The start time shows microseconds, the multiplier shows
// fifteen decimals, and the samples go on one comma-separated line.
TEST_F(WavexmlTest, TheRecordTextIsExact) {
  PackFields fields;
  fields.start = kNoonMicros + 300;
  const std::vector<uint8_t> rec = packInts(fields, {5, -20, 7});
  ASSERT_EQ(512u, rec.size());
  const std::string text = wave.fromRecord(rec.data(), static_cast<int>(rec.size()), 0.5f);
  EXPECT_EQ(
      "  <mspacket>\n"
      "    <header>\n"
      "      <network>XX</network>\n"
      "      <station>TEST</station>\n"
      "      <location>00</location>\n"
      "      <channel>HHZ</channel>\n"
      "      <units>m/s</units>\n"
      "      <starttime>2020-01-01 12:00:00.000300</starttime>\n"
      "      <samplerate>10</samplerate>\n"
      "      <multiplier>0.500000000000000</multiplier>\n"
      "    </header>\n"
      "    <samples>\n"
      "5,-20,7\n"
      "    </samples>\n"
      "  </mspacket>\n",
      text);
  EXPECT_TRUE(xmlWellFormedString(text, true));
}

TEST_F(WavexmlTest, TheWindowIsStrictOnBothEnds) {
  PackFields fields;
  fields.start = kNoonMicros;
  std::vector<int32_t> samples(100);
  for (int i = 0; i < 100; ++i) samples[i] = i;
  const std::vector<uint8_t> rec = packInts(fields, samples);  // 12:00:00 to 12:00:10
  const struct {
    int64_t from, to;
    bool inside;
  } cases[] = {
      {kNoon + 5, kNoon + 6, true}, {kNoon + 10, kNoon + 20, false}, {kNoon + 9, kNoon + 20, true},
      {kNoon - 5, kNoon, false},    {kNoon - 5, kNoon + 1, true},    {0, INT64_MAX / 2, true},
  };
  for (const auto& c : cases) {
    PeakRecord peak;
    const char* text = wave.findPeak(rec.data(), 512, 1.0f, c.from, c.to, peak);
    EXPECT_EQ(c.inside, text != nullptr) << c.from - kNoon << ".." << c.to - kNoon;
  }
}

// Uses samples 5, -20 and 7 at 10 Hz. The minimum -20 is at index 1 (+0.1 s) and the maximum 7 at
// index 2 (+0.2 s). sum holds the record mean, -8/3 ≈ -2.6667, and count is one record.
TEST_F(WavexmlTest, PeakArithmetic) {
  PackFields fields;
  fields.start = kNoonMicros;
  PeakRecord peak;
  std::vector<uint8_t> rec = packInts(fields, {5, -20, 7});
  ASSERT_NE(nullptr, wave.findPeak(rec.data(), 512, 1.0f, 0, INT32_MAX, peak));
  EXPECT_STREQ("XX", peak.network);
  EXPECT_STREQ("TEST", peak.station);
  EXPECT_STREQ("00", peak.location);
  EXPECT_STREQ("HHZ", peak.channel);
  EXPECT_EQ(-20.0f, peak.min);
  EXPECT_EQ(kNoonMicros + 100000, peak.minTime);
  EXPECT_EQ(7.0f, peak.max);
  EXPECT_EQ(kNoonMicros + 200000, peak.maxTime);
  EXPECT_NEAR(-2.6667, peak.sum, 1e-3);
  EXPECT_EQ(1.0, peak.count);

  TempDir tmp;
  FILE* f = std::fopen(tmp.file("peak.xml").c_str(), "w");
  ASSERT_NE(nullptr, f);
  // The written value is the extreme furthest from the mean. -20 is 17.33 away against 9.67 for 7,
  // so the minimum wins: the value is 17 and the time is the minimum's. The multiplier is printed
  // separately, not applied to the value.
  EXPECT_TRUE(peak.writeXml(f, 2.0f));
  std::fclose(f);
  const std::string block = tmp.read("peak.xml");
  EXPECT_EQ(
      "<peak>\n"
      "  <network>XX</network>\n"
      "  <location>00</location>\n"
      "  <station>TEST</station>\n"
      "  <channel>HHZ</channel>\n"
      "  <value>17</value>\n"
      "  <time>2020-01-01 12:00:00.100000</time>\n"
      "  <multiplier>2.000000000000000</multiplier>\n"
      "</peak>\n"
      "\n",
      block);
  EXPECT_TRUE(xmlWellFormedString(block, true));

  // The first sample is the largest (and the first of equal largest wins).
  rec = packInts(fields, {90, 3, 90, -1});
  PeakRecord first;
  ASSERT_NE(nullptr, wave.findPeak(rec.data(), 512, 1.0f, 0, INT32_MAX, first));
  EXPECT_EQ(kNoonMicros, first.maxTime);
  EXPECT_EQ(90.0f, first.max);
  EXPECT_EQ(kNoonMicros + 300000, first.minTime);
}

// Record a has mean 0.5 and record b, 10 s later, has mean -0.75, so the merged sum is -0.25 over
// count 2. b's -8 at index 3 gives +10.3 s and its 9 at index 0 gives +10 s. The HHN record makes
// a second entry, after the first.
TEST_F(WavexmlTest, MergingKeepsTheExtremesOfOneChannel) {
  PackFields fields;
  fields.start = kNoonMicros;
  const std::vector<uint8_t> a = packInts(fields, {1, 2, 3, -4});
  fields.start = kNoonMicros + 10 * 1000000LL;
  const std::vector<uint8_t> b = packInts(fields, {9, -4, 0, -8});
  fields.channel = "HHN";
  const std::vector<uint8_t> other = packInts(fields, {1000});
  PeakList list;
  for (const auto* rec : {&a, &b, &other}) {
    PeakRecord peak;
    ASSERT_NE(nullptr, wave.findPeak(rec->data(), 512, 1.0f, 0, INT32_MAX, peak));
    list.add(peak);
  }
  ASSERT_EQ(2u, list.entries().size());
  const PeakRecord& z = list.entries()[0];
  EXPECT_EQ(2.0, z.count);
  EXPECT_NEAR(0.5 + (-0.75), z.sum, 1e-6);
  EXPECT_EQ(-8.0f, z.min);
  EXPECT_EQ(kNoonMicros + 10300000, z.minTime);
  EXPECT_EQ(9.0f, z.max);
  EXPECT_EQ(kNoonMicros + 10000000, z.maxTime);
  // An equal extreme does not replace the earlier one.
  PeakRecord same = z;
  same.minTime = 1;
  same.maxTime = 1;
  PeakRecord merged = z;
  // Only the count grows; the equal extremes keep their later times.
  merged.merge(same);
  EXPECT_EQ(z.minTime, merged.minTime);
  EXPECT_EQ(z.maxTime, merged.maxTime);
  EXPECT_EQ(3.0, merged.count);
  // Codes that differ are not merged.
  PeakRecord stranger = z;
  stranger.setCodes("XX", "00", "OTHER", "HHZ");
  merged.merge(stranger);
  EXPECT_EQ(3.0, merged.count);
  // A null channel never matches, even when the other codes do.
  EXPECT_FALSE(z.matches("XX", "00", "TEST", nullptr));
  EXPECT_TRUE(z.matches("XX", "00", "TEST", "HHZ"));
  PeakRecord cleared = z;
  cleared.clear();
  EXPECT_STREQ("", cleared.network);
  EXPECT_STREQ("", cleared.channel);
}

// With mean 0 (sum 0, count 1), -10 and 10 are equally far, and the minimum is written with its
// time of 1 s. The second block checks the difference to the mean, -2^31 against 2147483520,
// printed exactly as 4294967168.
TEST_F(WavexmlTest, ATieGoesDownAndLargePeaksStayExact) {
  PeakRecord peak;
  peak.setCodes("XX", "", "TEST", "HHZ");
  peak.min = -10.0f;
  peak.minTime = 1000000;
  peak.max = 10.0f;
  peak.maxTime = 2000000;
  peak.sum = 0.0;
  peak.count = 1.0;
  TempDir tmp;
  const std::string path = tmp.file("p.xml");
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_TRUE(peak.writeXml(f, 1.0f));
  // Beyond 2^31 from the mean: the full int32 range of a real record.
  peak.min = -2147483648.0f;
  peak.max = 2147483520.0f;
  peak.sum = 2147483520.0;
  ASSERT_TRUE(peak.writeXml(f, 1.0f));
  std::fclose(f);
  const std::string text = readWholeFile(path);
  EXPECT_NE(std::string::npos, text.find("<value>10</value>\n  <time>1970-01-01 00:00:01.000000</time>"));
  EXPECT_NE(std::string::npos, text.find("<value>4294967168</value>"));
}

TEST_F(WavexmlTest, RealRecordingsDecodeAsLibmseedDoes) {
  const char* files[] = {"IU.COLA.00.LHZ.steim2.512.mseed",
                         "IU.COLA.00.LHZ.steim1.512.repacked.mseed",
                         "IU.COLA.00.LH123.steim2.512.mseed",
                         "XX.TEST..BHZ.steim1.512.mseed",
                         "XX.TEST..BHE.20hz.steim1.512.repacked.mseed",
                         "XX.TEST.00.BHZ.40hz.steim2.512.repacked.mseed"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const std::string path = mseedFile(name);
    const std::vector<DecodedRecord> expected = decodeWithLibmseed(path);
    ASSERT_FALSE(expected.empty());
    const std::string texts = textsOf(fileBytes(path), wave);
    ASSERT_TRUE(xmlWellFormedString(texts, true));
    bool parsed = false;
    const std::vector<DecodedRecord> got = readMspackets(texts, true, parsed);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(expected.size(), got.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(expected[i].samples, got[i].samples) << "record " << i;
      EXPECT_EQ(expected[i].network, got[i].network);
      EXPECT_EQ(expected[i].station, got[i].station);
      EXPECT_EQ(expected[i].location, got[i].location);
      EXPECT_EQ(expected[i].channel, got[i].channel);
      // The samplerate tag holds the integer part of libmseed's rate.
      EXPECT_EQ(std::to_string(static_cast<int>(expected[i].rate)), got[i].samplerate);
      EXPECT_EQ(unitsFor(expected[i].channel.c_str()), got[i].units);
    }
    if (std::strstr(name, "LHZ") != nullptr) {
      const std::vector<int32_t> all = allSamples(got);
      ASSERT_EQ(4200u, all.size());
      EXPECT_EQ(-231946, all.front());
      EXPECT_EQ(-208785, all.back());
      EXPECT_EQ("2010-02-27 06:50:00.069539", got.front().starttime);
      EXPECT_EQ("IU", got.front().network);
      EXPECT_EQ("COLA", got.front().station);
      EXPECT_EQ("00", got.front().location);
      EXPECT_EQ("m/s", got.front().units);
      EXPECT_EQ("1", got.front().samplerate);
    }
  }
}

TEST_F(WavexmlTest, LargeSamplesKeepTheirClosingTags) {
  const std::string path = mseedFile("XX.TEST..BHZ.steim1.512.mseed");
  const std::vector<uint8_t> bytes = fileBytes(path);
  ASSERT_EQ(2048u, bytes.size());
  // 123456789 is not exact as a float, so the nearest float, 123456792, is printed as the
  // multiplier.
  const std::string last = wave.fromRecord(bytes.data() + 1536, 512, 123456789.0f);
  const std::string tail = "\n    </samples>\n  </mspacket>\n";
  ASSERT_GT(last.size(), tail.size());
  // The closing tags must still end the text after the large samples of the last record.
  EXPECT_EQ(tail, last.substr(last.size() - tail.size()));
  EXPECT_NE(std::string::npos, last.find("<multiplier>123456792.000000000000000</multiplier>"));
  EXPECT_TRUE(xmlWellFormedString(last, true));
}

// Recomputes the peaks from libmseed's samples by the rules the code follows. The first index wins
// within a record and the earlier record wins across records. Each time is the start plus index
// times 1e6/rate, cut to whole microseconds. Each record mean is rounded to float before being
// summed.
TEST_F(WavexmlTest, ThreeChannelsGiveThreePeaks) {
  const std::string path = mseedFile("IU.COLA.00.LH123.steim2.512.mseed");
  PeakList peaks;
  textsOf(fileBytes(path), wave, &peaks);
  ASSERT_EQ(3u, peaks.entries().size());
  const char* channels[] = {"LH1", "LH2", "LHZ"};
  const std::vector<DecodedRecord> records = decodeWithLibmseed(path);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(channels[c]);
    const PeakRecord& p = peaks.entries()[c];
    EXPECT_STREQ(channels[c], p.channel);
    // The arithmetic again, over libmseed's samples.
    bool first = true;
    float mn = 0, mx = 0;
    hptime_t mnT = 0, mxT = 0;
    double sum = 0, count = 0;
    for (const DecodedRecord& r : records) {
      if (r.channel != channels[c] || r.samples.empty()) continue;
      double s = 0;
      std::size_t iMin = 0, iMax = 0;
      for (std::size_t i = 0; i < r.samples.size(); ++i) {
        s += r.samples[i];
        if (r.samples[i] < r.samples[iMin]) iMin = i;
        if (r.samples[i] > r.samples[iMax]) iMax = i;
      }
      const float rMin = static_cast<float>(r.samples[iMin]);
      const float rMax = static_cast<float>(r.samples[iMax]);
      const hptime_t tMin = r.start + static_cast<hptime_t>(iMin * (1e6 / r.rate));
      const hptime_t tMax = r.start + static_cast<hptime_t>(iMax * (1e6 / r.rate));
      if (first || rMin < mn) {
        mn = rMin;
        mnT = tMin;
      }
      if (first || rMax > mx) {
        mx = rMax;
        mxT = tMax;
      }
      sum += static_cast<float>(s / static_cast<double>(r.samples.size()));
      count += 1;
      first = false;
    }
    EXPECT_EQ(mn, p.min);
    EXPECT_EQ(mnT, p.minTime);
    EXPECT_EQ(mx, p.max);
    EXPECT_EQ(mxT, p.maxTime);
    EXPECT_EQ(count, p.count);
    EXPECT_NEAR(sum, p.sum, std::abs(sum) * 1e-9 + 1e-3);
  }
}

TEST_F(WavexmlTest, ADetectionRecordHasNoSamplesAndNoPeak) {
  // The detection record has rate 0 and no samples. The text keeps an empty samples block, and
  // findPeak returns text because the record lies at its start, which the window includes.
  // PeakList does not take a peak without samples.
  const std::vector<uint8_t> rec = fileBytes(mseedFile("XX.TEST.00.BHZ.detection-b201.512.mseed"));
  const std::string text = wave.fromRecord(rec.data(), 512, 1.0f);
  EXPECT_NE(std::string::npos, text.find("<samplerate>0</samplerate>"));
  EXPECT_NE(std::string::npos, text.find("    <samples>\n\n    </samples>\n  </mspacket>\n"));
  EXPECT_TRUE(xmlWellFormedString(text, true));
  // Rate 0 spans no time: the record lies at its start only.
  PeakRecord peak;
  const char* found = wave.findPeak(rec.data(), 512, 1.0f, 0, INT32_MAX, peak);
  ASSERT_NE(nullptr, found);
  EXPECT_FALSE(peak.hasSamples());
  PeakList list;
  list.add(peak);
  EXPECT_TRUE(list.entries().empty());
}

TEST_F(WavexmlTest, TheCorruptBlocketteFileGivesWhatLibmseedDecodes) {
  // Records with bad blockette offsets must still give well-formed text and the same samples
  // libmseed decodes.
  const std::string path = mseedFile("IU.COLA.00.LHZ.corrupt-blockette-offsets.512.mseed");
  const std::string texts = textsOf(fileBytes(path), wave);
  EXPECT_TRUE(xmlWellFormedString(texts, true));
  bool parsed = false;
  const std::vector<DecodedRecord> got = readMspackets(texts, true, parsed);
  ASSERT_TRUE(parsed);
  const std::vector<DecodedRecord> expected = decodeWithLibmseed(path);
  ASSERT_EQ(expected.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(expected[i].samples, got[i].samples) << i;
}

// ASCII, float32 and float64 records are each refused with empty text, no peak and a "left out"
// log line.
TEST_F(WavexmlTest, SamplesThatAreNoIntegersAreRefused) {
  PackFields fields;
  fields.start = kNoonMicros;
  fields.encoding = DE_ASCII;
  std::string ascii(400, 'x');
  const std::vector<uint8_t> text = packSamples(fields, &ascii[0], 400, 'a');
  fields.encoding = DE_FLOAT32;
  std::vector<float> floats = {1.5f, -2.25f, 1e10f};
  const std::vector<uint8_t> fl = packSamples(fields, floats.data(), 3, 'f');
  fields.encoding = DE_FLOAT64;
  std::vector<double> doubles = {1.5, 2.5};
  const std::vector<uint8_t> db = packSamples(fields, doubles.data(), 2, 'd');
  for (const auto* rec : {&text, &fl, &db}) {
    ASSERT_EQ(512u, rec->size());
    log.lines.clear();
    EXPECT_STREQ("", wave.fromRecord(rec->data(), 512, 1.0f));
    PeakRecord peak;
    EXPECT_EQ(nullptr, wave.findPeak(rec->data(), 512, 1.0f, 0, INT32_MAX, peak));
    EXPECT_TRUE(log.hasPart("left out")) << (log.lines.empty() ? "" : log.lines[0]);
  }
}

// Repacks the 4200 samples into 4096-byte records, which the walk reads whole by their span
// length. The first 512 bytes alone are refused as cut.
TEST_F(WavexmlTest, RecordsOf4096BytesAreReadWhole) {
  const std::vector<DecodedRecord> source = decodeWithLibmseed(mseedFile("IU.COLA.00.LHZ.steim2.512.mseed"));
  std::vector<int32_t> samples = allSamples(source);
  ASSERT_EQ(4200u, samples.size());
  PackFields fields;
  fields.network = "IU";
  fields.station = "COLA";
  fields.channel = "LHZ";
  fields.start = source.front().start;
  fields.rate = 1.0;
  fields.reclen = 4096;
  const std::vector<uint8_t> bytes = packInts(fields, samples);
  ASSERT_EQ(0u, bytes.size() % 4096);
  bool parsed = false;
  const std::vector<DecodedRecord> got = readMspackets(textsOf(bytes, wave), true, parsed);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(samples, allSamples(got));
  // The first 512 bytes of such a record are no record of their own.
  log.lines.clear();
  EXPECT_STREQ("", wave.fromRecord(bytes.data(), 512, 1.0f));
  PeakRecord peak;
  EXPECT_EQ(nullptr, wave.findPeak(bytes.data(), 512, 1.0f, 0, INT32_MAX, peak));
  EXPECT_TRUE(log.hasPart("cut at 512"));
}

// Header bytes are escaped in the text and in the peak XML. The control byte 0x01 shows as '?',
// and a non-ASCII byte in the channel must still leave well-formed text.
TEST_F(WavexmlTest, HeaderBytesAreEscaped) {
  std::vector<uint8_t> rec = fileBytes(mseedFile("IU.COLA.00.LHZ.steim2.512.mseed"));
  rec.resize(512);
  const uint8_t station[5] = {'A', '&', '<', 'B', 0x01};
  std::memcpy(rec.data() + recordOffset::kStation, station, 5);
  rec[recordOffset::kChannel + 2] = 0xE9;
  const std::string text = wave.fromRecord(rec.data(), 512, 1.0f);
  EXPECT_NE(std::string::npos, text.find("<station>A&amp;&lt;B?</station>")) << text;
  EXPECT_TRUE(xmlWellFormedString(text, true));
  PeakRecord peak;
  ASSERT_NE(nullptr, wave.findPeak(rec.data(), 512, 1.0f, 0, INT32_MAX, peak));
  TempDir tmp;
  FILE* f = std::fopen(tmp.file("p").c_str(), "w");
  peak.writeXml(f, 1.0f);
  std::fclose(f);
  EXPECT_TRUE(xmlWellFormedString(tmp.read("p"), true));
  EXPECT_NE(std::string::npos, tmp.read("p").find("<station>A&amp;&lt;B?</station>"));
}

// Only a kPacketMinSeed packet gives text; any other type gives null. A header-only packet, a null
// record and a 100-byte record each give an empty string.
TEST_F(WavexmlTest, OnlyMiniSeedPacketsGiveText) {
  const std::vector<uint8_t> rec = fileBytes(mseedFile("XX.TEST..BHZ.steim1.512.mseed"));
  MorvathPacket packet;
  ASSERT_TRUE(packet.setData(kPacketMinSeed, 1, 2, 3, rec.data(), 512));
  const char* text = wave.fromPacket(packet, 1.0f);
  ASSERT_NE(nullptr, text);
  EXPECT_NE(std::string::npos, std::string(text).find("<channel>BHZ</channel>"));
  MorvathPacket other;
  ASSERT_TRUE(other.setData(kPacketMinSeed + 1, 1, 2, 3, rec.data(), 512));
  EXPECT_EQ(nullptr, wave.fromPacket(other, 1.0f));
  MorvathPacket empty;
  empty.setHeader(kPacketMinSeed, 1, 2, 3);
  EXPECT_STREQ("", wave.fromPacket(empty, 1.0f));
  EXPECT_STREQ("", wave.fromRecord(nullptr, 512, 1.0f));
  EXPECT_STREQ("", wave.fromRecord(rec.data(), 100, 1.0f));
}

}  // namespace
