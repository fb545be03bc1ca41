/*
 * Tests for ReplyQueue, which turns each queued file into a run of parts that leave one at a time
 * through take(). Each file gives an INFO part with index 0, data parts of at most 510 bytes
 * numbered from 1, and an empty end marker whose index is one past the read that found nothing.
 * The cases cover the part counts, the payload layout, how INFO is cut, the size limit, the order
 * across files, clear(), reading only as parts leave, a file shrinking mid-send, and a BuiltFile
 * that holds everything behind it until its builder finishes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "server/BuiltFile.h"
#include "server/ReplyQueue.h"
#include "support/CaptureLog.h"
#include "support/TempDir.h"

namespace {

// Every part the queue hands out, in order.
std::vector<SendPart> drain(ReplyQueue& queue) {
  std::vector<SendPart> parts;
  // take fills part and returns false when nothing can go out, whether the queue is empty or held
  // by a build under way, so drain stops in both cases.
  SendPart part;
  while (queue.take(part)) parts.push_back(part);
  return parts;
}

std::string text(const SendPart& part) {
  // Takes the part's bytes as text, for comparing INFO lines and joining data parts back into the
  // file.
  return std::string(part.data.begin(), part.data.end());
}

// A file of n bytes that are not all alike, so a part out of place shows.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // 7 and 26 share no factor, so the letters repeat only every 26 bytes (i=0 'a', i=1 'h', i=4
  // 'c'), and a part sent out of place shows up in the joined text.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

TEST(ReplyQueue, PartsOfOneFile) {
  TempDir dir;
  struct Row {
    const char* why;
    long bytes;          // -1: no file at all
    int dataParts;
    // Index of the end marker, the last part handed out.
    int endIndex;
  };
  // For 1021 bytes, parts 1 and 2 hold 510 bytes each and part 3 holds 1, the read for index 4
  // finds nothing, so the marker is 5; for 0 bytes the first read already finds nothing, so the
  // marker is 2.
  const Row rows[] = {
      {"an empty file: INFO and the end marker 2", 0, 0, 2},
      {"one byte", 1, 1, 3},
      {"exactly two parts: the empty third read uses index 3", 1020, 2, 4},
      {"one byte over two parts", 1021, 3, 5},
      {"a file that does not open: the end marker alone", -1, 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // The size goes into the name so every row writes its own file; the -1 row names a file that
    // is never written.
    const std::string name = "reply" + std::to_string(r.bytes) + ".bin";
    const std::string content = r.bytes >= 0 ? pattern(static_cast<std::size_t>(r.bytes)) : "";
    if (r.bytes >= 0) dir.write(name, content);
    ReplyQueue queue;
    // addFile returns true only when the file opens.
    EXPECT_EQ(r.bytes >= 0, queue.addFile(dir.file(name).c_str(), "WAVE", nullptr));
    const std::vector<SendPart> parts = drain(queue);
    EXPECT_TRUE(queue.empty());
    ASSERT_FALSE(parts.empty());
    if (r.bytes < 0) {
      ASSERT_EQ(1u, parts.size());
      EXPECT_EQ(1, parts[0].index);
      EXPECT_TRUE(parts[0].data.empty());
      continue;
    }
    // INFO, then the data parts, then the end marker.
    ASSERT_EQ(static_cast<std::size_t>(r.dataParts + 2), parts.size());
    EXPECT_EQ(0, parts.front().index);
    // INFO lists bytes, filename (the last path element only) and type, in that order.
    EXPECT_EQ("INFO:bytes=" + std::to_string(r.bytes) + ",filename=" + name + ",type=WAVE", text(parts.front()));
    std::string joined;
    for (int k = 1; k <= r.dataParts; ++k) {
      EXPECT_EQ(k, parts[static_cast<std::size_t>(k)].index);
      EXPECT_LE(parts[static_cast<std::size_t>(k)].data.size(), 510u);
      joined += text(parts[static_cast<std::size_t>(k)]);
    }
    EXPECT_EQ(content, joined);
    EXPECT_EQ(r.endIndex, parts.back().index);
    EXPECT_TRUE(parts.back().data.empty());
  }
}

TEST(ReplyQueue, PayloadIsTheIndexLittleEndianThenTheData) {
  SendPart part;
  part.index = 0x0102;
  part.data = {'x', 'y'};
  // The index goes first as two bytes, low byte first: 0x0102 gives 0x02, 0x01.
  EXPECT_EQ((std::vector<uint8_t>{0x02, 0x01, 'x', 'y'}), part.payload());
}

TEST(ReplyQueue, InfoTextIsCutAt94Characters) {
  TempDir dir;
  const std::string name(120, 'n');
  dir.write(name, "abc");
  ReplyQueue queue;
  queue.addFile(dir.file(name).c_str(), "STATUS", nullptr);
  SendPart info;
  ASSERT_TRUE(queue.take(info));
  EXPECT_EQ(94u, info.data.size());
  // "INFO:bytes=3,filename=" is 22 characters, so 72 of the 120 n's fit into 94, and
  // ",type=STATUS" is cut off entirely.
  EXPECT_EQ(std::string("INFO:bytes=3,filename=") + std::string(72, 'n'), text(info));
}

TEST(ReplyQueue, AFileAboveTheLargestReplyGoesOutAsTheEndMarkerAlone) {
  TempDir dir;
  const std::string path = dir.file("big.zip");
  dir.write("big.zip", "");
  // Sparse: the size is what counts, and a refused file is never read.
  ASSERT_EQ(0, truncate(path.c_str(), 30000L * 510 + 1));
  CaptureLog log("reply");
  ReplyQueue queue;
  // A refused file still queues its end marker, with index 1, and the reason goes to the log.
  EXPECT_FALSE(queue.addFile(path.c_str(), "WAVE", &log));
  const std::vector<SendPart> parts = drain(queue);
  ASSERT_EQ(1u, parts.size());
  EXPECT_EQ(1, parts[0].index);
  EXPECT_TRUE(log.hasPrefix("ReplyQueue.addFile(), " + path + " is above 15300000 bytes"));

  // At the limit the file goes whole: 30000 parts and the end marker 30002.
  ASSERT_EQ(0, truncate(path.c_str(), 30000L * 510));
  EXPECT_TRUE(queue.addFile(path.c_str(), "WAVE", &log));
  const std::vector<SendPart> whole = drain(queue);
  // INFO, 30000 full parts and the marker; the empty read after the last full part takes index
  // 30001, so the marker is 30002.
  ASSERT_EQ(30002u, whole.size());
  EXPECT_EQ(30000, whole[30000].index);
  EXPECT_EQ(510u, whole[30000].data.size());
  EXPECT_EQ(30002, whole.back().index);
}

TEST(ReplyQueue, FilesLeaveWholeInTheOrderQueuedAndClearDropsTheRest) {
  TempDir dir;
  dir.write("first", pattern(600));
  dir.write("second", "2");
  ReplyQueue queue;
  queue.addFile(dir.file("first").c_str(), "SITES", nullptr);
  SendPart part;
  ASSERT_TRUE(queue.take(part));  // the first INFO is out
  queue.addFile(dir.file("second").c_str(), "WAVE", nullptr);
  std::vector<SendPart> parts = drain(queue);
  std::vector<int> indexes;
  for (const auto& p : parts) indexes.push_back(p.index);
  // The first file's parts and end marker, then the second file whole.
  EXPECT_EQ((std::vector<int>{1, 2, 4, 0, 1, 3}), indexes);
  EXPECT_EQ("INFO:bytes=1,filename=second,type=WAVE", text(parts[3]));

  queue.addFile(dir.file("first").c_str(), "SITES", nullptr);
  ASSERT_TRUE(queue.take(part));
  // clear drops a file already partly sent.
  queue.clear();
  EXPECT_FALSE(queue.take(part));
}

TEST(ReplyQueue, PartsAreReadFromTheFileAsTheyLeave) {
  TempDir dir;
  const std::string content = pattern(1000000);
  dir.write("big.zip", content);
  ReplyQueue queue;
  ASSERT_TRUE(queue.addFile(dir.file("big.zip").c_str(), "WAVE", nullptr));
  // bytesRead counts only data bytes read so far, so it stays 0 until the first data part is
  // taken.
  EXPECT_EQ(0u, queue.bytesRead());  // queued, nothing read yet
  SendPart part;
  ASSERT_TRUE(queue.take(part));
  EXPECT_EQ(0, part.index);
  ASSERT_TRUE(queue.take(part));
  EXPECT_EQ(1, part.index);
  EXPECT_EQ(510u, queue.bytesRead());  // one part in memory, never the whole file
  EXPECT_TRUE(queue.isSending());

  // A new file renamed over the name changes nothing of the reply on its way.
  dir.write("other", std::string(content.size(), 'z'));
  // The queue keeps reading the file it opened, so the renamed replacement never shows up in the
  // parts.
  ASSERT_EQ(0, std::rename(dir.file("other").c_str(), dir.file("big.zip").c_str()));
  std::string joined = text(part);
  for (const SendPart& p : drain(queue)) joined += text(p);
  EXPECT_EQ(content, joined);
  EXPECT_EQ(content.size(), queue.bytesRead());
  // isSending turns false once the last part has left.
  EXPECT_FALSE(queue.isSending());
}

TEST(ReplyQueue, AFileCutShortWhileSentEndsWhereItEndsWithALine) {
  TempDir dir;
  dir.write("cut", pattern(2000));
  CaptureLog log("reply");
  ReplyQueue queue;
  ASSERT_TRUE(queue.addFile(dir.file("cut").c_str(), "SITES", &log));
  SendPart part;
  ASSERT_TRUE(queue.take(part, &log));
  ASSERT_TRUE(queue.take(part, &log));
  ASSERT_EQ(0, truncate(dir.file("cut").c_str(), 700));  // rewritten in place by someone else
  std::vector<int> indexes;
  while (queue.take(part, &log)) indexes.push_back(part.index);
  // Part 2 holds the 190 bytes left; the next read finds nothing (3), the end marker is 4.
  EXPECT_EQ((std::vector<int>{2, 4}), indexes);
  // INFO already announced 2000 bytes, so the log gives the real end beside the announced size.
  EXPECT_TRUE(log.hasPrefix("ReplyQueue.take(), " + dir.file("cut") + " ends at 700 of the 2000 bytes announced"));
}

TEST(ReplyQueue, AFileStillBeingBuiltHoldsTheQueueUntilItIsDone) {
  TempDir dir;
  dir.write("after", "a");
  dir.write("made", pattern(600));
  CaptureLog log("reply");
  struct Row {
    const char* why;
    bool made;  // the builder hands over a file
    std::vector<int> indexes;
  };
  const Row rows[] = {
      {"a file made", true, {0, 1, 2, 4, 0, 1, 3}},
      {"no file made: the end marker alone", false, {1, 0, 1, 3}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    ReplyQueue queue;
    // INFO takes its filename from the last element of this path, as the first row checks.
    auto built = std::make_shared<BuiltFile>(dir.file("wave.0003min.zip"));
    queue.addBuilt(built, "WAVE");
    queue.addFile(dir.file("after").c_str(), "SITES", &log);
    SendPart part;
    // "after" is ready, but it waits behind the pending build, so files keep the order they were
    // queued in.
    EXPECT_FALSE(queue.take(part, &log));  // nothing passes a build under way
    EXPECT_FALSE(queue.isSending());
    if (r.made) {
      // A successful build hands over an open descriptor and an empty message; a failed one hands
      // over an empty UniqueFd and a reason, which ends up in the log.
      built->finish(UniqueFd(::open(dir.file("made").c_str(), O_RDONLY)), "");
    } else {
      built->finish(UniqueFd(), "no files found");
    }
    std::vector<SendPart> parts;
    while (queue.take(part, &log)) parts.push_back(part);
    std::vector<int> indexes;
    for (const SendPart& p : parts) indexes.push_back(p.index);
    EXPECT_EQ(r.indexes, indexes);
    if (r.made) {
      EXPECT_EQ("INFO:bytes=600,filename=wave.0003min.zip,type=WAVE", text(parts[0]));
    } else {
      EXPECT_TRUE(log.hasPrefix("ReplyQueue.take(), no file " + dir.file("wave.0003min.zip") + ": no files found"));
    }
  }

  // A new request drops the reply and tells the builder it need not build.
  ReplyQueue queue;
  auto built = std::make_shared<BuiltFile>(dir.file("wave.zip"));
  queue.addBuilt(built, "WAVE");
  queue.clear();
  // clear marks the pending BuiltFile withdrawn and leaves nothing in the queue.
  EXPECT_TRUE(built->isWithdrawn());
  EXPECT_TRUE(queue.empty());
}

}  // namespace
