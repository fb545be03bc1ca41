#include "shared/miniseed.h"

#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shared/fixedText.h"
#include "shared/printing.h"
#include "support/ConsoleCapture.h"
#include "support/TempDir.h"
#include "support/WorkFolderTest.h"
#include "support/utcTm.h"
#include "support/zipArchives.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr hptime_t kSecond = 1000000;

hptime_t utc(int year, int month, int day, int hour, int minute, int second, int micros = 0) {
  tm t = utcTm(year, month, day, hour, minute, second);
  return static_cast<hptime_t>(timegm(&t)) * kSecond + micros;
}

void put16be(Bytes& r, std::size_t at, unsigned value) {
  r[at] = static_cast<uint8_t>(value >> 8);
  r[at + 1] = static_cast<uint8_t>(value);
}

void putText(Bytes& r, std::size_t at, const char* text, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) r[at + i] = ' ';
  std::memcpy(&r[at], text, std::min(width, std::strlen(text)));
}

struct RecordFields {
  const char* network = "AB";
  const char* station = "STA1";
  const char* location = "00";
  const char* channel = "HHZ";
  hptime_t start = 0;
  int samples = 0;
  int factor = 100;
  int multiplier = 1;
};

// A 512-byte big-endian data record as the recorders send it: fixed header,
// then blockette 1000 at byte 48.
Bytes makeRecord(const RecordFields& s) {
  Bytes r(kRecordSize, 0);
  std::memcpy(&r[0], "000001D ", 8);
  putText(r, 8, s.station, 5);
  putText(r, 13, s.location, 2);
  putText(r, 15, s.channel, 3);
  putText(r, 18, s.network, 2);
  BTime bt;
  ms_hptime2btime(s.start, &bt);
  put16be(r, 20, bt.year);
  put16be(r, 22, bt.day);
  r[24] = bt.hour;
  r[25] = bt.min;
  r[26] = bt.sec;
  put16be(r, 28, bt.fract);
  put16be(r, 30, static_cast<unsigned>(s.samples));
  put16be(r, 32, static_cast<uint16_t>(s.factor));
  put16be(r, 34, static_cast<uint16_t>(s.multiplier));
  put16be(r, 44, 64);   // data offset
  put16be(r, 46, 48);   // first blockette
  put16be(r, 48, 1000);
  r[52] = 11;  // Steim-1
  r[53] = 1;   // big-endian
  r[54] = 9;   // 2^9 = 512 bytes
  return r;
}

// The same record with every 16-bit field in little-endian order.
Bytes toLittleEndian(Bytes r) {
  for (std::size_t at : {20, 22, 28, 30, 32, 34, 44, 46, 48}) std::swap(r[at], r[at + 1]);
  return r;
}

Bytes concat(const std::vector<Bytes>& records) {
  Bytes all;
  for (const Bytes& r : records) all.insert(all.end(), r.begin(), r.end());
  return all;
}

std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes readBytes(const std::string& path) {
  const std::string text = readWholeFile(path);
  return Bytes(text.begin(), text.end());
}

std::string dataFile(const char* name) { return sharedDataDir() + "mseed/" + name; }

// The records of a recording, each in an exactly sized buffer.
std::vector<Bytes> recordsOf(const std::string& path) {
  const Bytes all = readBytes(path);
  std::vector<Bytes> records;
  for (std::size_t at = 0; at + kRecordSize <= all.size(); at += kRecordSize) {
    records.emplace_back(all.begin() + at, all.begin() + at + kRecordSize);
  }
  return records;
}

// Expected complaints stay off the test output unless a test looks at them.
class MiniseedRecord : public ::testing::Test {
 private:
  QuietConsole _quiet;
};

std::string libmseedMessages;
void collectLibmseed(char* message) { libmseedMessages += message; }

TEST_F(MiniseedRecord, HeaderReadersAgreeWithLibmseedOnEveryRecording) {
  // libmseed complains about the deliberately corrupt file; keep that off the output.
  ms_loginit(collectLibmseed, nullptr, collectLibmseed, nullptr);
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(sharedDataDir() + "mseed")) {
    if (entry.path().extension() != ".mseed") continue;
    int index = 0;
    for (Bytes& r : recordsOf(entry.path().string())) {
      SCOPED_TRACE(entry.path().filename().string() + " record " + std::to_string(index++));
      MSRecord* msr = nullptr;
      Bytes copy = r;  // libmseed swaps the header it unpacks in place
      ASSERT_EQ(MS_NOERROR, msr_unpack(reinterpret_cast<char*>(copy.data()), kRecordSize, &msr, 0, 0));
      char network[3], station[6], location[3], channel[4];
      ASSERT_TRUE(recordNetwork(r.data(), r.size(), network));
      ASSERT_TRUE(recordStation(r.data(), r.size(), station));
      ASSERT_TRUE(recordLocation(r.data(), r.size(), location));
      recordChannel(r.data(), r.size(), channel);
      EXPECT_STREQ(msr->network, network);
      EXPECT_STREQ(msr->station, station);
      EXPECT_STREQ(msr->location, location);
      EXPECT_STREQ(msr->channel, channel);
      EXPECT_EQ(ms_btime2hptime(&msr->fsdh->start_time), recordStartTime(r.data(), r.size()));
      int multiplier = msr->fsdh->samprate_mult == 0 ? 1 : msr->fsdh->samprate_mult;
      EXPECT_EQ(msr->fsdh->samprate_fact * multiplier, recordSampleRate(r.data(), r.size()));

      MSTrace trace{};
      getMSTrace(r.data(), r.size(), trace);
      EXPECT_STREQ(msr->network, trace.network);
      EXPECT_STREQ(msr->station, trace.station);
      EXPECT_STREQ(msr->location, trace.location);
      EXPECT_STREQ(msr->channel, trace.channel);
      EXPECT_EQ(msr->dataquality, trace.dataquality);
      EXPECT_EQ(msr->samplecnt, trace.samplecnt);
      EXPECT_EQ(msr->samplecnt, trace.numsamples);
      EXPECT_DOUBLE_EQ(msr->samprate, trace.samprate);
      msr_free(&msr);
      ++checked;
    }
  }
  EXPECT_EQ(212, checked);  // every record of the eight recordings
}

TEST_F(MiniseedRecord, KnownValuesOfTheRecordings) {
  // Values from the recordings' README. Times are the header times; the
  // README's microsecond times add the 39 us of blockette 1001.
  struct Row {
    const char* file;
    std::size_t record;
    const char* network;
    const char* station;
    const char* location;
    const char* channel;
    bool validChannel;
    int rate;
    hptime_t start;
  };
  const Row rows[] = {
      {"IU.COLA.00.LHZ.steim2.512.mseed", 0, "IU", "COLA", "00", "LHZ", true, 1,
       utc(2010, 2, 27, 6, 50, 0, 69500)},
      {"IU.COLA.00.LH123.steim2.512.mseed", 0, "IU", "COLA", "00", "LH1", false, 1,
       utc(2010, 2, 27, 6, 50, 0, 69500)},
      {"XX.TEST..BHZ.steim1.512.mseed", 0, "XX", "TEST", "", "BHZ", true, 40,
       utc(2012, 5, 12, 0, 0, 0)},
      {"XX.TEST..BHE.20hz.steim1.512.repacked.mseed", 0, "XX", "TEST", "", "BHE", true, 20,
       utc(1995, 9, 22, 0, 0, 18, 238400)},
      {"XX.TEST.00.BHZ.detection-b201.512.mseed", 0, "XX", "TEST", "00", "BHZ", true, 0,
       utc(2004, 7, 28, 20, 28, 9)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    const Bytes rec = recordsOf(dataFile(r.file)).at(r.record);
    char network[3] = "", station[6] = "", location[3] = "??", channel[4] = "";
    EXPECT_TRUE(recordNetwork(rec.data(), rec.size(), network));
    EXPECT_TRUE(recordStation(rec.data(), rec.size(), station));
    EXPECT_TRUE(recordLocation(rec.data(), rec.size(), location));
    EXPECT_EQ(r.validChannel, recordChannel(rec.data(), rec.size(), channel));
    EXPECT_STREQ(r.network, network);
    EXPECT_STREQ(r.station, station);
    EXPECT_STREQ(r.location, location);
    EXPECT_STREQ(r.channel, channel);
    EXPECT_EQ(r.rate, recordSampleRate(rec.data(), rec.size()));
    EXPECT_EQ(r.start, recordStartTime(rec.data(), rec.size()));
  }
  // The detection record has no samples and no rate: it ends where it starts.
  const Bytes detection = recordsOf(dataFile("XX.TEST.00.BHZ.detection-b201.512.mseed")).at(0);
  EXPECT_EQ(utc(2004, 7, 28, 20, 28, 9), recordEndTime(detection.data(), detection.size()));
}

TEST_F(MiniseedRecord, ContiguousRecordingsChainEndToStart) {
  struct Row {
    const char* file;
    hptime_t lastEnd;  // one sample period after the README's last sample time
  };
  const Row rows[] = {
      {"IU.COLA.00.LHZ.steim1.512.repacked.mseed", utc(2010, 2, 27, 8, 0, 0, 69500)},
      {"XX.TEST..BHZ.steim1.512.mseed", utc(2012, 5, 12, 0, 0, 12, 500000)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    const std::vector<Bytes> records = recordsOf(dataFile(r.file));
    ASSERT_FALSE(records.empty());
    for (std::size_t k = 0; k + 1 < records.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(recordStartTime(records[k + 1].data(), kRecordSize),
                recordEndTime(records[k].data(), kRecordSize));
    }
    EXPECT_EQ(r.lastEnd, recordEndTime(records.back().data(), kRecordSize));
  }
}

TEST_F(MiniseedRecord, LittleEndianRecordsReadAlike) {
  const Bytes big = recordsOf(dataFile("XX.TEST.00.BHZ.40hz.steim2.512.repacked.mseed")).at(0);
  const Bytes little = toLittleEndian(big);
  ASSERT_NE(3, little[48]);
  EXPECT_EQ(40, recordSampleRate(little.data(), little.size()));
  EXPECT_EQ(utc(2003, 5, 29, 2, 13, 23, 43400), recordStartTime(little.data(), little.size()));
  EXPECT_EQ(recordEndTime(big.data(), big.size()), recordEndTime(little.data(), little.size()));
  MSTrace fromBig{}, fromLittle{};
  getMSTrace(big.data(), big.size(), fromBig);
  getMSTrace(little.data(), little.size(), fromLittle);
  EXPECT_EQ(fromBig.samplecnt, fromLittle.samplecnt);
  EXPECT_EQ(fromBig.starttime, fromLittle.starttime);
  EXPECT_EQ(fromBig.endtime, fromLittle.endtime);
}

TEST_F(MiniseedRecord, RateAndEndTime) {
  const hptime_t noon = utc(2023, 4, 7, 12, 0, 0);
  struct Row {
    const char* why;
    int factor;
    int multiplier;
    int samples;
    int rate;
    hptime_t end;
  };
  const Row rows[] = {
      {"100 Hz, 412 samples", 100, 1, 412, 100, noon + 4120000},
      {"a multiplier of 0 counts as 1", 100, 0, 412, 100, noon + 4120000},
      {"factor times multiplier", 10, 10, 50, 100, noon + 500000},
      {"rate factor 0 ends where it starts", 0, 1, 412, 0, noon},
      {"a negative rate ends where it starts", -10, 1, 412, -10, noon},
      {"the division truncates", 3, 1, 1, 3, noon + 333333},
      {"30000 samples need 64-bit arithmetic", 1, 1, 30000, 1, noon + 30000 * kSecond},
      {"the product is kept to 16 bits", 300, 300, 10, 24464, noon + 10 * kSecond / 24464},
      {"and read as a signed number", 200, 200, 10, -25536, noon},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    RecordFields fields;
    fields.start = noon;
    fields.factor = r.factor;
    fields.multiplier = r.multiplier;
    fields.samples = r.samples;
    const Bytes big = makeRecord(fields);
    const Bytes little = toLittleEndian(big);
    for (const Bytes* rec : {&big, &little}) {
      SCOPED_TRACE(rec == &big ? "big-endian" : "little-endian");
      EXPECT_EQ(r.rate, recordSampleRate(rec->data(), rec->size()));
      EXPECT_EQ(noon, recordStartTime(rec->data(), rec->size()));
      EXPECT_EQ(r.end, recordEndTime(rec->data(), rec->size()));
    }
  }
}

TEST_F(MiniseedRecord, ChannelCodes) {
  struct Row {
    const char* channel;
    bool valid;
  };
  const Row rows[] = {{"HHZ", true},  {"HNE", true},  {"SUM", true},  {"BHN", true}, {"LHI", true},
                      {"EHO", true},  {"HH1", false}, {"hhz", false}, {"H2Z", false}, {"HHX", false},
                      {"Sum", false}, {"HZ", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.channel);
    RecordFields fields;
    fields.channel = r.channel;
    const Bytes rec = makeRecord(fields);
    char out[4] = "";
    EXPECT_EQ(r.valid, recordChannel(rec.data(), rec.size(), out));
    EXPECT_EQ(std::string(r.channel).append(3 - std::strlen(r.channel), ' '), out);
  }
}

TEST_F(MiniseedRecord, CodeReadersRefuseARecordWithoutTheBlankByte) {
  Bytes rec = makeRecord(RecordFields{});
  rec[7] = 'X';
  char channel[4] = "ccc", station[6] = "sssss", network[3] = "nn", location[3] = "ll";
  EXPECT_FALSE(recordChannel(rec.data(), rec.size(), channel));
  EXPECT_FALSE(recordStation(rec.data(), rec.size(), station));
  EXPECT_FALSE(recordNetwork(rec.data(), rec.size(), network));
  EXPECT_FALSE(recordLocation(rec.data(), rec.size(), location));
  EXPECT_STREQ("ccc", channel);
  EXPECT_STREQ("sssss", station);
  EXPECT_STREQ("nn", network);
  EXPECT_STREQ("ll", location);
  // The trace header does not look at that byte.
  MSTrace trace{};
  getMSTrace(rec.data(), rec.size(), trace);
  EXPECT_STREQ("STA1", trace.station);
  EXPECT_STREQ("HHZ", trace.channel);
}

TEST_F(MiniseedRecord, ShortBuffersAreNeverReadPast) {
  // Each prefix lies in a buffer of exactly its size, so the sanitizers see
  // any read beyond it.
  const Bytes full = recordsOf(dataFile("IU.COLA.00.LHZ.steim2.512.mseed")).at(0);
  const hptime_t start = utc(2010, 2, 27, 6, 50, 0, 69500);
  const std::size_t sizes[] = {0, 7, 12, 13, 14, 15, 17, 18, 19, 20, 31, 48, 49};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::unique_ptr<uint8_t[]> rec(new uint8_t[size == 0 ? 1 : size]);
    std::memcpy(rec.get(), full.data(), size);
    char channel[4] = "-", station[6] = "-", network[3] = "-", location[3] = "-";
    recordChannel(rec.get(), size, channel);
    EXPECT_EQ(size >= 13, recordStation(rec.get(), size, station));
    EXPECT_EQ(size >= 15, recordLocation(rec.get(), size, location));
    EXPECT_EQ(size >= 20, recordNetwork(rec.get(), size, network));
    EXPECT_STREQ(size >= 18 ? "LHZ" : "-", channel);
    const bool whole = size >= kRecordHeaderBytes;
    EXPECT_EQ(whole ? 1 : 0, recordSampleRate(rec.get(), size));
    EXPECT_EQ(whole ? start : 0, recordStartTime(rec.get(), size));
    EXPECT_EQ(whole ? start + 112 * kSecond : 0, recordEndTime(rec.get(), size));
    MSTrace trace{};
    std::strcpy(trace.channel, "old");
    getMSTrace(rec.get(), size, trace);
    EXPECT_STREQ(whole ? "LHZ" : "", trace.channel);
    EXPECT_EQ(whole ? start : 0, trace.starttime);
  }
  char untouched[4] = "-";
  EXPECT_FALSE(recordChannel(nullptr, 512, untouched));
  EXPECT_EQ(0, recordSampleRate(nullptr, 512));
  EXPECT_EQ(0, recordEndTime(nullptr, 512));
}

TEST_F(MiniseedRecord, TraceHeaderOfARealRecord) {
  const Bytes rec = recordsOf(dataFile("XX.TEST..BHZ.steim1.512.mseed")).at(0);
  MSTrace trace;
  std::memset(&trace, 0x5A, sizeof trace);  // every field must be set
  getMSTrace(rec.data(), rec.size(), trace);
  EXPECT_STREQ("XX", trace.network);
  EXPECT_STREQ("TEST", trace.station);
  EXPECT_STREQ("", trace.location);
  EXPECT_STREQ("BHZ", trace.channel);
  EXPECT_EQ('R', trace.dataquality);
  EXPECT_EQ('z', trace.type);
  EXPECT_EQ('i', trace.sampletype);
  EXPECT_EQ(utc(2012, 5, 12, 0, 0, 0), trace.starttime);
  EXPECT_DOUBLE_EQ(40.0, trace.samprate);
  EXPECT_EQ(244, trace.samplecnt);
  EXPECT_EQ(244, trace.numsamples);
  EXPECT_EQ(trace.starttime + 244 * kSecond / 40, trace.endtime);
  EXPECT_EQ(nullptr, trace.datasamples);
  EXPECT_EQ(nullptr, trace.prvtptr);
  EXPECT_EQ(nullptr, trace.ststate);
  EXPECT_EQ(nullptr, trace.next);
}

TEST_F(MiniseedRecord, MissingDataAndZeroTimesAreReported) {
  printFlag = 1;

  MSTrace trace{};
  std::strcpy(trace.network, "AB");
  std::strcpy(trace.station, "STA");
  std::strcpy(trace.location, "00");
  std::strcpy(trace.channel, "HHZ");
  trace.starttime = 5;
  trace.endtime = 6;
  testing::internal::CaptureStdout();
  getMSTrace(nullptr, 512, trace);
  EXPECT_EQ("getMSTrace, but data==NULL!\n", testing::internal::GetCapturedStdout());
  EXPECT_STREQ("", trace.network);
  EXPECT_STREQ("", trace.station);
  EXPECT_STREQ("", trace.location);
  EXPECT_STREQ("", trace.channel);
  EXPECT_EQ(0, trace.starttime);
  EXPECT_EQ(0, trace.endtime);

  RecordFields fields;
  fields.start = 0;  // 1970-01-01 00:00:00.0000
  const Bytes rec = makeRecord(fields);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, recordStartTime(rec.data(), rec.size()));
  EXPECT_EQ(
      "MS time=0... 30 30 30 30 30 31 44 20 53 54 41 31 20 30 30 48 48 5a 41 42 07 b2 00 01 00 00 "
      "00 00 00 00 00 00 \n",
      testing::internal::GetCapturedStdout());
}

TEST_F(MiniseedRecord, SampleStatistics) {
  struct Row {
    const char* why;
    std::vector<int32_t> samples;
    float mean;
    int minIndex;
    int maxIndex;
  };
  const Row rows[] = {
      {"first occurrences win", {3, 1, 1, 5, 5}, 3.0f, 1, 3},
      {"one sample", {-7}, -7.0f, 0, 0},
      {"all equal", {4, 4, 4}, 4.0f, 0, 0},
      {"large values do not overflow", {2000000000, 2000000000}, 2000000000.0f, 0, 0},
      {"no samples", {}, 0.0f, -1, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    float mean = 99;
    int minIndex = 99, maxIndex = 99;
    sampleStats(r.samples.data(), static_cast<int>(r.samples.size()), mean, minIndex, maxIndex);
    EXPECT_FLOAT_EQ(r.mean, mean);
    EXPECT_EQ(r.minIndex, minIndex);
    EXPECT_EQ(r.maxIndex, maxIndex);
  }
  float mean = 1;
  int minIndex = 1, maxIndex = 1;
  sampleStats(nullptr, 5, mean, minIndex, maxIndex);
  EXPECT_EQ(0.0f, mean);
  EXPECT_EQ(-1, minIndex);
  EXPECT_EQ(-1, maxIndex);
}

TEST_F(MiniseedRecord, ChannelSensorType) {
  struct Row {
    const char* channel;
    int type;
  };
  const Row rows[] = {{"HNZ", 2}, {"hnz", 2}, {"HHZ", 1}, {"LOG2", 4}, {"HN", 4}, {"", 4}, {nullptr, 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.channel != nullptr ? r.channel : "null");
    EXPECT_EQ(r.type, channelSensorType(r.channel));
  }
}

class MiniseedFilesTest : public WorkFolderTest {
 protected:
  static Bytes at(hptime_t start, int samples, const char* channel = "HHZ") {
    RecordFields fields;
    fields.start = start;
    fields.samples = samples;
    fields.channel = channel;
    return makeRecord(fields);
  }

  const hptime_t noon = utc(2023, 4, 7, 12, 0, 0);
  const int t0 = static_cast<int>(noon / kSecond);
};

TEST_F(MiniseedFilesTest, ExtractRecordsTakesTheWindowWithBothEndsInclusive) {
  const Bytes endsAtStart = at(noon - 2 * kSecond, 200);           // 11:59:58 to 12:00:00
  const Bytes endsBefore = at(noon - 2 * kSecond - 10000, 200);    // ends 11:59:59.99
  const Bytes startsAtEnd = at(noon + 10 * kSecond, 100);          // 12:00:10
  const Bytes startsAfter = at(noon + 10 * kSecond + 10000, 100);  // 12:00:10.01
  tmp.write("arch/a.ms", asText(concat({endsBefore, endsAtStart, startsAfter, startsAtEnd})) +
                             std::string(100, 'p'));  // a last piece shorter than a record
  tmp.write("arch/outside.ms", asText(endsBefore));
  tmp.write("arch/station.xml", "<xml/>");
  const Bytes earlier = at(noon, 10, "HHN");
  tmp.write("out.ms", asText(earlier));

  std::list<std::string> names = {tmp.file("arch/a.ms"), tmp.file("arch/station.xml"),
                                  tmp.file("arch/outside.ms"), tmp.file("arch/missing.ms")};
  extractRecordsToFile(names, tmp.file("out.ms").c_str(), t0, t0 + 10);

  // Appended, in file order.
  EXPECT_EQ(asText(concat({earlier, endsAtStart, startsAtEnd})), tmp.read("out.ms"));
  // Files that were used are emptied; the rest stay for the caller to zip.
  const std::list<std::string> expected = {"", tmp.file("arch/station.xml"), "",
                                           tmp.file("arch/missing.ms"), tmp.file("out.ms")};
  EXPECT_EQ(expected, names);
}

TEST_F(MiniseedFilesTest, ExtractRecordsCreatesTheOutputEvenWhenNothingFits) {
  tmp.write("outside.ms", asText(at(noon - 60 * kSecond, 100)));
  std::list<std::string> names = {tmp.file("outside.ms")};
  extractRecordsToFile(names, tmp.file("out.ms").c_str(), t0, t0 + 10);
  EXPECT_TRUE(tmp.exists("out.ms"));
  EXPECT_EQ("", tmp.read("out.ms"));
  EXPECT_EQ((std::list<std::string>{"", tmp.file("out.ms")}), names);
}

TEST_F(MiniseedFilesTest, ExtractRecordsOpensZipsAndZipsInZips) {
  const Bytes first = at(noon, 100);
  const Bytes second = at(noon + kSecond, 100, "HHN");
  writeZip(tmp.file("m1.ms.zip"), {{"station.xml", "<xml/>"}, {"m1.ms", asText(first)}});
  writeZip(tmp.file("inner.zip"), {{"m2.ms", asText(second)}});
  writeZip(tmp.file("outer.zip"), {{"inner.zip", readWholeFile(tmp.file("inner.zip"))}});
  writeZip(tmp.file("docs.zip"), {{"station.xml", "<xml/>"}});
  tmp.write("fake.zip", "no zip");

  std::list<std::string> names = {tmp.file("m1.ms.zip"), tmp.file("outer.zip"), tmp.file("docs.zip"),
                                  tmp.file("fake.zip")};
  extractRecordsToFile(names, tmp.file("out.ms").c_str(), t0, t0 + 10);

  EXPECT_EQ(asText(concat({first, second})), tmp.read("out.ms"));
  const std::list<std::string> expected = {"", "", tmp.file("docs.zip"), tmp.file("fake.zip"),
                                           tmp.file("out.ms")};
  EXPECT_EQ(expected, names);
}

TEST_F(MiniseedFilesTest, ExtractRecordsOfAWholeRecordingCopiesItUnchanged) {
  const std::string source = dataFile("IU.COLA.00.LHZ.steim2.512.mseed");
  tmp.write("rec.ms", readWholeFile(source));
  std::list<std::string> names = {tmp.file("rec.ms")};
  const int start = static_cast<int>(utc(2010, 2, 27, 6, 50, 0) / kSecond);
  extractRecordsToFile(names, tmp.file("out.ms").c_str(), start, start + 7200);
  const std::string out = tmp.read("out.ms");
  EXPECT_EQ(18432u, out.size());
  EXPECT_TRUE(readWholeFile(source) == out);
}

// Record intake takes records of up to 1024 bytes: a walk steps by each
// record's own length, so none is cut in two or its second half taken for
// a record of its own.
TEST_F(MiniseedFilesTest, ExtractRecordsStepsByEachRecordsLength) {
  auto ofLength = [](Bytes r, uint8_t exponent) {
    r[54] = exponent;
    r.resize(std::size_t{1} << exponent, 0x55);
    return r;
  };
  const Bytes big1 = ofLength(at(noon, 100), 10);
  const Bytes small = at(noon + kSecond, 100, "HHN");
  const Bytes big2 = ofLength(at(noon + 2 * kSecond, 100, "HHE"), 10);
  const Bytes outside = ofLength(at(noon - 60 * kSecond, 100), 10);
  tmp.write("a.ms", asText(concat({big1, outside, small, big2})));
  std::list<std::string> names = {tmp.file("a.ms")};
  extractRecordsToFile(names, tmp.file("out.ms").c_str(), t0, t0 + 10);
  EXPECT_TRUE(asText(concat({big1, small, big2})) == tmp.read("out.ms"));
}

// A second call with the list the first one extended finds its own output
// among the inputs: it is not read while it grows.
TEST_F(MiniseedFilesTest, ExtractRecordsNeverReadsItsOwnOutput) {
  const Bytes record = at(noon, 100);
  tmp.write("a.ms", asText(record));
  std::list<std::string> names = {tmp.file("a.ms")};
  extractRecordsToFile(names, tmp.file("out.ms").c_str(), t0, t0 + 10);
  tmp.write("b.ms", asText(record));
  names.push_back(tmp.file("b.ms"));
  extractRecordsToFile(names, tmp.file("out.ms").c_str(), t0, t0 + 10);
  EXPECT_TRUE(asText(concat({record, record})) == tmp.read("out.ms"));
  EXPECT_EQ((std::list<std::string>{"", tmp.file("out.ms"), ""}), names);
}

// Without a work folder the zips cannot be unpacked: they stay listed (for
// the caller to keep) and nothing is written outside the work folders.
TEST_F(MiniseedFilesTest, ExtractRecordsWithoutAWorkFolderLeavesZipsListed) {
  const Bytes first = at(noon, 100);
  writeZip(tmp.file("m1.ms.zip"), {{"m1.ms", asText(first)}});
  tmp.write("b.ms", asText(first));
  tmp.write("lx", "a file where the work folders would go");
  std::list<std::string> names = {tmp.file("m1.ms.zip"), tmp.file("b.ms")};
  extractRecordsToFile(names, tmp.file("out.ms").c_str(), t0, t0 + 10);
  EXPECT_TRUE(asText(first) == tmp.read("out.ms"));
  EXPECT_EQ((std::list<std::string>{tmp.file("m1.ms.zip"), "", tmp.file("out.ms")}), names);
  std::remove(tmp.file("lx").c_str());
}

TEST_F(MiniseedFilesTest, ChannelsInZipStepsByEachRecordsLength) {
  std::vector<Bytes> records;
  const char* const channels[] = {"HHZ", "HHN", "HHE", "HNZ"};
  for (int k = 0; k < 10; ++k) {
    Bytes r = at(noon + k * kSecond, 100, channels[k % 2]);
    r[54] = 10;
    r.resize(1024, 0x55);
    std::memcpy(&r[512 + 15], channels[2 + k % 2], 3);  // a 512-byte walk would see these
    records.push_back(r);
  }
  const std::string zipPath = tmp.file("2023-04-07 1200 00 AB01.ms.zip");
  writeZip(zipPath, {{"2023-04-07 1200 00 AB01.ms", asText(concat(records)) + std::string(1 << 20, 'z')}});
  int firstSecond = -1;
  EXPECT_EQ(2, channelsInZip(zipPath.c_str(), firstSecond));
  EXPECT_EQ(t0, firstSecond);
}

TEST_F(MiniseedFilesTest, ChannelsInZipCountsTheFirstTenRecords) {
  const char* const channels[] = {"HHZ", "HHN", "HHE"};
  std::vector<Bytes> three;
  for (int k = 0; k < 10; ++k) three.push_back(at(noon + (2 + k) * kSecond, 100, channels[k % 3]));
  std::vector<Bytes> eleven = three;
  eleven.push_back(at(noon + 20 * kSecond, 100, "HNZ"));  // the 11th record is not looked at
  const std::string real = readWholeFile(dataFile("IU.COLA.00.LH123.steim2.512.mseed"));
  struct Row {
    const char* why;
    std::string member;
    int channels;
    int firstSecond;
  };
  const Row rows[] = {
      {"3 channels, then 7 more records of the same", asText(concat(three)), 3, t0 + 2},
      {"an 11th record does not count", asText(concat(eleven)), 3, t0 + 2},
      {"a recording grouped by channel", real, 1, static_cast<int>(utc(2010, 2, 27, 6, 50, 0) / kSecond)},
      {"20 bytes hold a channel but no time", asText(three[0]).substr(0, 20), 1, 0},
      {"19 bytes hold nothing", asText(three[0]).substr(0, 19), 0, 0},
  };
  const std::string zipPath = tmp.file("arch/2023-04-07 1200 00 AB01.ms.zip");
  std::filesystem::create_directories(tmp.file("arch"));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    writeZip(zipPath, {{"2023-04-07 1200 00 AB01.ms.trig.xml", "<t/>"},
                       {"2023-04-07 1200 00 AB01.ms", r.member}});
    int firstSecond = -1;
    EXPECT_EQ(r.channels, channelsInZip(zipPath.c_str(), firstSecond));
    EXPECT_EQ(r.firstSecond, firstSecond);
  }
}

TEST_F(MiniseedFilesTest, ChannelsInZipWithoutItsMember) {
  writeZip(tmp.file("ab.zip"), {{"ab", "x"}});
  writeZip(tmp.file("other.ms.zip"), {{"another.ms", asText(at(noon, 10))}});
  struct Row {
    const char* why;
    std::string path;
    const char* printed;
  };
  const Row rows[] = {
      {"no .zip in the path", tmp.file("plain.ms"), ""},
      {"a zip without the member", tmp.file("other.ms.zip"), "b == NULL\n"},
      {"a missing zip", tmp.file("gone.ms.zip"), "zip file appears invalid\nb == NULL\n"},
      {"a last element shorter than 4 characters", tmp.file("ab.zip/ab"), "b == NULL\n"},
  };
  printFlag = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    int firstSecond = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, channelsInZip(r.path.c_str(), firstSecond));
    EXPECT_EQ(r.printed, testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, firstSecond);
  }
}

}  // namespace

namespace {

TEST(RecordSpan, DetectedLengthsAndSkips) {
  const Bytes real = readBytes(dataFile("IU.COLA.00.LHZ.steim2.512.mseed"));
  ASSERT_GE(real.size(), 2 * kRecordSize);
  RecordSpan span = recordSpanAt(real.data(), real.size());
  EXPECT_TRUE(span.isRecord);
  EXPECT_EQ(span.length, 512u);

  // Blockette 1000's length exponent (byte 6 of the blockette) says 1024.
  Bytes big = real;
  big[48 + 6] = 10;
  span = recordSpanAt(big.data(), big.size());
  EXPECT_TRUE(span.isRecord);
  EXPECT_EQ(span.length, 1024u);
  // A record claiming more than the buffer holds still reports its length.
  big[48 + 6] = 12;
  span = recordSpanAt(big.data(), kRecordSize);
  EXPECT_TRUE(span.isRecord);
  EXPECT_EQ(span.length, 4096u);

  // An exponent below 7 names no valid record: a walk must not crawl.
  Bytes tiny = real;
  tiny[48 + 6] = 0;
  span = recordSpanAt(tiny.data(), tiny.size());
  EXPECT_FALSE(span.isRecord);
  EXPECT_EQ(span.length, 512u);

  const Bytes garbage(kRecordSize, 0x41);
  span = recordSpanAt(garbage.data(), garbage.size());
  EXPECT_FALSE(span.isRecord);
  EXPECT_EQ(span.length, 512u);

  span = recordSpanAt(real.data(), 20);
  EXPECT_FALSE(span.isRecord);
  span = recordSpanAt(nullptr, 512);
  EXPECT_FALSE(span.isRecord);
}

}  // namespace
