/*
 * Tests for reading request lines and request files. RequestItem::parse splits a line into a
 * two-character code and a text, and toPacket writes the matching type and payload into a packet
 * that is already filled. RequestFile::load adds one item for each line it accepts, to the items
 * it already holds. It skips lines starting with '#', empty lines and lines too short for a code.
 * The limits tested are text cut at 299 characters, at most 1000 lines read from one file, and
 * links, FIFOs or folders refused with a single log line.
 */
#include "link/RequestFile.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "link/MorvathPacket.h"
#include "shared/printing.h"
#include "support/CaptureLog.h"
#include "support/ConsoleCapture.h"
#include "support/TempDir.h"
#include "support/plantedEntries.h"
#include "support/linkFrames.h"

TEST(RequestItem, ParsesCodeSeparatorAndText) {
  struct Row {
    const char* line;
    bool ok;
    const char* code;
    const char* text;
    uint8_t type;
  };
  // The code is the first two characters, whatever they are, and a '-' or space after them is
  // dropped. "86" gives kPacketReqFile, "8A" gives kPacketCommand, and an unknown code such as
  // "zz" gives type 0x00. A trailing carriage return stays in the text, and a line of fewer than
  // two characters is refused.
  const Row rows[] = {
      {"86-/settings.ss", true, "86", "/settings.ss", kPacketReqFile},
      {"8A status", true, "8A", "status", kPacketCommand},
      {"86", true, "86", "", kPacketReqFile},
      {"86-", true, "86", "", kPacketReqFile},
      {"zz-x", true, "zz", "x", 0x00},
      {"8A-stream 4\r", true, "8A", "stream 4\r", kPacketCommand},
      {"8", false, "", "", 0},
      {"", false, "", "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    RequestItem item;
    item.clear();
    EXPECT_EQ(r.ok, item.parse(r.line));
    // For refused lines only the return value is checked; code and text are left unchecked.
    if (!r.ok) continue;
    EXPECT_STREQ(r.code, item.code);
    EXPECT_STREQ(r.text, item.text);

    // The packet starts as an ACK with known from, to, seq, time and payload, so the checks below
    // show toPacket replaces only type and payload.
    MorvathPacket p;
    p.setText(kPacketAck, 0x01000001, 0x00000001, 7, "old payload");
    const uint32_t time = p.time;
    item.toPacket(p);
    EXPECT_EQ(r.type, p.type);
    EXPECT_EQ(r.text, payloadOf(p));
    EXPECT_EQ(0x01000001u, p.from);
    EXPECT_EQ(0x00000001u, p.to);
    EXPECT_EQ(7, p.seq);
    EXPECT_EQ(time, p.time);
  }
  RequestItem nothing;
  // A null line is refused rather than read.
  EXPECT_FALSE(nothing.parse(nullptr));

  // makeEmptyRequestItem gives code "00" and empty text.
  const RequestItem empty = makeEmptyRequestItem();
  EXPECT_STREQ("00", empty.code);
  EXPECT_STREQ("", empty.text);
}

TEST(RequestItem, TextIsCutAt299Characters) {
  const std::string text(400, 'p');
  RequestItem item;
  ASSERT_TRUE(item.parse(("86-" + text).c_str()));
  // Of the 400 text characters after "86-", only the first 299 are kept.
  EXPECT_EQ(text.substr(0, 299), item.text);
}

TEST(RequestFile, LoadsOneRequestPerLine) {
  TempDir tmp;
  const std::string longText(1000, 'L');
  tmp.write("req", "#86-/x\n"
                   "8\n"
                   "86-/settings.ss\r\n"
                   "\n"
                   "86\n"
                   "8A-" + longText + "\n"
                   "zz-x");  // the last line has no line feed
  RequestFile file;
  ASSERT_TRUE(file.load(tmp.file("req").c_str()));
  ASSERT_EQ(4, file.count());
  EXPECT_STREQ("86", file.items()[0]->code);
  EXPECT_STREQ("/settings.ss\r", file.items()[0]->text);  // the carriage return is part of the text
  EXPECT_STREQ("86", file.items()[1]->code);
  EXPECT_STREQ("", file.items()[1]->text);
  // A long line stays one request: its text is cut, the rest is not a line.
  EXPECT_STREQ("8A", file.items()[2]->code);
  EXPECT_EQ(longText.substr(0, 299), file.items()[2]->text);
  EXPECT_STREQ("zz", file.items()[3]->code);
  EXPECT_STREQ("x", file.items()[3]->text);

  // A second load appends; taking the items empties the list.
  ASSERT_TRUE(file.load(tmp.file("req").c_str()));
  // Loading the same four-request file again gives 8, so load adds to the held items instead of
  // replacing them.
  EXPECT_EQ(8, file.count());
  EXPECT_EQ(8u, file.takeItems().size());
  EXPECT_EQ(0, file.count());
}

TEST(RequestFile, MissingFileGivesNoRequests) {
  // printFlag is saved and set to 0 for the loads, then restored, so the setting does not carry
  // over into later tests.
  const unsigned char saved = printFlag.load();
  printFlag.store(0);
  TempDir tmp;
  RequestFile file;
  EXPECT_FALSE(file.load(tmp.file("missing").c_str()));
  // A null path also fails and adds nothing.
  EXPECT_FALSE(file.load(nullptr));
  EXPECT_EQ(0, file.count());
  printFlag.store(saved);
}

// Another program may drop any file into the request folder: one file gives
// at most 1000 requests, comments counted among its lines.
TEST(RequestFile, ReadsAtMost1000Lines) {
  TempDir tmp;
  // Builds n copies of line, each ended by a line feed.
  const auto lines = [](int n, const std::string& line) {
    std::string text;
    for (int i = 0; i < n; ++i) text += line + "\n";
    return text;
  };
  struct Row {
    const char* why;
    std::string text;
    int items;
    bool cut;
  };
  // Exactly 1000 requests, with or without a final line feed, fill the limit without a cut line.
  // Any line past 1000 logs the cut once, and 1000 comments leave the request after them unread,
  // giving 0 items.
  const Row rows[] = {
      {"1000 requests", lines(1000, "8A status"), 1000, false},
      {"1000 requests, the last without a line feed", lines(999, "8A status") + "8A status", 1000, false},
      {"1001 requests", lines(1001, "8A status"), 1000, true},
      {"1000 comments before a request", lines(1000, "#86-/x") + "8A reboot\n", 0, true},
      {"a million requests", lines(1000000, "8A status"), 1000, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    tmp.write("req", r.text);
    CaptureLog log("requests");
    RequestFile file;
    // load still returns true when the file was cut.
    ASSERT_TRUE(file.load(tmp.file("req").c_str(), &log));
    EXPECT_EQ(r.items, file.count());
    const std::vector<std::string> expected =
        r.cut ? std::vector<std::string>{"request file cut at 1000 lines: " + tmp.file("req")}
              : std::vector<std::string>{};
    EXPECT_EQ(expected, log.lines);
  }
}

// A link, FIFO or folder planted in the request folder is not read and not
// waited on: no requests, one line on the log.
TEST(RequestFile, APlantedEntryGivesNoRequests) {
  PrintCapture quiet(0);
  for (const PlantRow& plant : kPlantRows) {
    SCOPED_TRACE(plant.why);
    TempDir tmp;
    // The entry is named like a request file, so only its kind can lead to a refusal.
    const PlantedEntry entry(tmp, plant.kind, tmp.file("req_01000abc.x"));
    CaptureLog log("test");
    RequestFile file;
    bool loaded = true;
    // load runs inside returnsWithin with the entry's path, so a load that waits on the entry is
    // caught here.
    returnsWithin([&] { loaded = file.load(entry.path().c_str(), &log); }, entry.path());
    EXPECT_FALSE(loaded);
    EXPECT_EQ(0, file.count());
    // Exactly one log line names the planted path; on failure the whole log is printed.
    EXPECT_EQ(1, linesMentioning(log.lines, entry.path())) << log.all();
    // expectLeftAlone checks that the planted entry was neither consumed nor changed.
    entry.expectLeftAlone();
  }
}
