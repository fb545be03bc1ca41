/*
 * Tests that takeMinuteRecords picks, from a byte stream, the whole MiniSEED records of one
 * station, network and minute, and that mergeMinuteRecords joins held and downloaded records into
 * one time-ordered copy of each. A small fixture silences libmseed's messages around every test.
 * Records are built with makeRecord, and each test reads them as 512-byte blocks. Bytes that form
 * no whole record are counted as stray rather than taken. In a merge, they are kept after the
 * records.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/minuteRecords.h"
#include "shared/miniseed.h"
#include "support/TempDir.h"
#include "support/archiveRecords.h"
#include "support/files.h"

namespace {

// A printer that drops every message libmseed hands it.
void quietLibrary(char*) {}

class MinuteRecordsTest : public ::testing::Test {
 protected:
  // Sends both libmseed's log and diagnostic output to quietLibrary, so messages emitted while the
  // tests parse records, including the unreadable ones, are dropped.
  void SetUp() override { ms_loginit(quietLibrary, nullptr, quietLibrary, nullptr); }
  void TearDown() override { ms_loginit(nullptr, nullptr, nullptr, nullptr); }
};

// Builds one station STA, network XX record starting `second` seconds into the minute. The tests
// treat the result as one 512-byte block.
std::string record(int second, const char* channel = "HHZ") {
  RecordFields fields;
  fields.channel = channel;
  // The LL suffix keeps the sum in 64 bits before it is scaled to microseconds; second 2 gives
  // (1680870842) * 1000000.
  fields.startMicros = (1680870840LL + second) * 1000000;  // 2023-04-07 12:34:00 UTC + s
  const std::vector<uint8_t> r = makeRecord(fields);
  return std::string(r.begin(), r.end());
}

// Asks for the records of one station and network whose start lies in the minute that begins
// `minute` seconds after the epoch, from that instant to 60 s later.
TakenRecords take(const std::string& bytes, const char* station, const char* network, int64_t minute) {
  MinuteRecordFilter filter;
  filter.station = station;
  filter.network = network;
  // The filter bounds are in microseconds, e.g. minute 1680870840 spans 1680870840000000 to
  // 1680870900000000.
  filter.from = minute * 1000000;
  filter.to = (minute + 60) * 1000000;
  return takeMinuteRecords(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), filter);
}

}  // namespace

// A real recording (README of the shared data: IU.COLA.00.LHZ, 36 records
// of 2 to 3 minutes each from 2010-02-27 06:50:00.069539): only its first
// record starts in 06:50; the others are whole records of other minutes.
TEST_F(MinuteRecordsTest, OnlyTheRecordsOfTheMinuteAreTaken) {
  const std::string file = readWholeFile(sharedDataDir() + "mseed/IU.COLA.00.LHZ.steim2.512.mseed");
  // 36 records of 512 bytes each: 18432 bytes, so the file holds nothing but whole records.
  ASSERT_EQ(36u * 512, file.size());
  const int64_t minute = 1267253400;  // 2010-02-27 06:50:00 UTC
  const TakenRecords taken = take(file, "COLA", "IU", minute);
  EXPECT_EQ(1, taken.records);
  EXPECT_EQ(file.substr(0, 512), taken.bytes);
  // All 35 remaining records are whole records outside the minute, so none of their bytes is
  // stray.
  EXPECT_EQ(35, taken.otherRecords);
  EXPECT_EQ(0u, taken.strayBytes);
  // Either a station or a network that differs from the records' takes nothing.
  EXPECT_EQ(0, take(file, "COLB", "IU", minute).records);
  EXPECT_EQ(0, take(file, "COLA", "XX", minute).records);
}

// A part cut short joins the head of one record to the tail of a later one:
// neither counts; the records after the cut are found again.
TEST_F(MinuteRecordsTest, ACutPartLeavesOnlyWholeRecords) {
  std::string minute;
  for (int s = 0; s < 6; ++s) minute += record(s);
  // Six 512-byte records make 3072 bytes; keeping bytes 0 to 99 and everything from 1024 leaves
  // 100 bytes of record 0's head, then records 2 to 5 whole.
  const std::string cut = minute.substr(0, 100) + minute.substr(1024);
  const TakenRecords taken = take(cut, "STA", "XX", 1680870840);
  EXPECT_EQ(4, taken.records);
  EXPECT_EQ(minute.substr(1024), taken.bytes);
  // The 100 head bytes are the only stray bytes; the four records after them are found at their
  // own offsets.
  EXPECT_EQ(100u, taken.strayBytes);
  // A record cut at the end is not whole either.
  EXPECT_EQ(5, take(minute.substr(0, minute.size() - 1), "STA", "XX", 1680870840).records);
}

// A record whose header claims more samples than its frames hold: its
// header reads, libmseed cannot unpack it.
std::string unreadable(int second, const char* channel = "HHZ") {
  RecordFields fields;
  fields.channel = channel;
  fields.startMicros = (1680870840LL + second) * 1000000;
  // The header says 30000 samples, more than the frames makeRecord writes can hold, so unpacking
  // fails while the header still parses.
  fields.samples = 30000;
  const std::vector<uint8_t> r = makeRecord(fields);
  return std::string(r.begin(), r.end());
}

// Each row gives what is held, what is added, the expected merged bytes, how many added records
// were new and how many unreadable held copies were replaced.
TEST_F(MinuteRecordsTest, MergeKeepsOneGoodCopyOfEachRecordInTimeOrder) {
  const std::string junk(100, 'x');
  struct Row {
    const char* why;
    std::string held;
    std::string added;
    std::string merged;
    int fresh;
    int replaced;
  };
  const Row rows[] = {
      {"nothing held", "", record(2) + record(1), record(1) + record(2), 2, 0},
      {"between and after", record(0) + record(2), record(1) + record(3) + record(2),
       record(0) + record(1) + record(2) + record(3), 2, 0},
      {"all held already", record(0) + record(1), record(1) + record(0), record(0) + record(1), 0, 0},
      {"another channel of the same second is another record", record(0),
       record(0, "HHN"), record(0) + record(0, "HHN"), 1, 0},
      {"a record held twice is kept once", record(0) + record(0), record(1),
       record(0) + record(1), 1, 0},
      {"bytes that are no record hide none of the records after them",
       record(0) + junk + record(2) + "tail", record(1) + record(2) + record(3),
       record(0) + record(1) + record(2) + record(3) + junk + "tail", 2, 0},
      {"the head of a record cut short hides none either",
       record(0) + record(1).substr(0, 100) + record(2), record(1) + record(2),
       record(0) + record(1) + record(2) + record(1).substr(0, 100), 1, 0},
      {"a stored copy that does not unpack gives way to the downloaded one",
       record(0) + unreadable(1) + record(2), record(1) + record(2),
       record(0) + record(1) + record(2), 1, 1},
      {"one that has no other copy stays", unreadable(1) + record(2), record(0),
       record(0) + unreadable(1) + record(2), 1, 0},
      {"a downloaded copy never replaces a good stored one", record(1), record(1) + record(0),
       record(0) + record(1), 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const MergedRecords merged = mergeMinuteRecords(r.held, r.added);
    EXPECT_EQ(r.fresh, merged.newRecords);
    EXPECT_EQ(r.replaced, merged.replaced);
    // Whole records are multiples of 512 bytes, so the remainder is the expected stray count, e.g.
    // 100 bytes of junk plus "tail" gives 104.
    EXPECT_EQ(r.merged.size() % 512, merged.strayBytes);
    // Compared with == so a failure prints the number of merged records instead of the raw bytes.
    EXPECT_TRUE(r.merged == merged.bytes) << merged.bytes.size() / 512 << " records";
  }
}
