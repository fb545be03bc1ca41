#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "link/Upload.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "support/CaptureLog.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/linkFrames.h"

namespace {

constexpr const char* kId = "AB01.01000001";

std::string patternBytes(std::size_t n) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 13 + 5) & 0xFF);
  return data;
}

// The upload folder lies in a temporary folder; the fake clock stands a
// given number of seconds after the files' last change, so file ages are
// exact whatever the real clock does.
class UploadTest : public ::testing::Test {
 protected:
  UploadTest() {
    copyCut(_savedUpload, uploadDir);
    formatCut(uploadDir, sizeof uploadDir, "%supload/", tmp.path().c_str());
    folder = tmp.path() + "upload/" + kId + "/";
    makeDirs(folder.c_str(), true);
    upload.setLog(&log);
  }
  ~UploadTest() override { copyCut(uploadDir, _savedUpload); }

  // Writes a file of the upload folder and returns its path.
  std::string drop(const std::string& name, const std::string& data) {
    writeWholeFile(folder + name, data);
    return folder + name;
  }
  // Sets the clock to seconds after the newest change of path.
  void ageBy(const std::string& path, int seconds) {
    ASSERT_TRUE(clock.setAfterNewestChange(path, seconds));
  }
  std::vector<std::unique_ptr<MorvathPacket>> drain() {
    std::vector<std::unique_ptr<MorvathPacket>> all;
    while (auto pkt = upload.takeFirst()) all.push_back(std::move(pkt));
    return all;
  }
  std::vector<std::string> queuedTexts() {
    std::vector<std::string> texts;
    for (auto& pkt : drain()) texts.push_back(payloadOf(*pkt));
    return texts;
  }
  bool exists(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }

  TempDir tmp;
  std::string folder;
  FakeClock clock{clockNowMicros() + 100 * 1000000LL};
  CaptureLog log{"upload"};
  Upload upload;

 private:
  char _savedUpload[sizeof uploadDir];
  QuietConsole _quiet;
};

std::string text(const std::unique_ptr<MorvathPacket>& pkt) {
  return pkt == nullptr ? "(none)" : payloadOf(*pkt);
}

}  // namespace

TEST_F(UploadTest, TransferTable) {
  struct Row {
    long size;
    bool sparse;
    bool sent;
  };
  const Row rows[] = {
      {1, false, true},    {510, false, true},     {511, false, true},
      {1021, false, true}, {33422340, true, true}, {33422341, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    const std::string path = folder + "data.bin";
    std::string data;
    if (r.sparse) {
      FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(nullptr, f);
      ASSERT_EQ(0, ftruncate(fileno(f), r.size));
      std::fclose(f);
      data.assign(static_cast<std::size_t>(r.size), '\0');
    } else {
      data = patternBytes(static_cast<std::size_t>(r.size));
      writeWholeFile(path, data);
    }
    ageBy(path, 5);
    log.lines.clear();
    Upload fresh;
    fresh.setLog(&log);
    ASSERT_TRUE(fresh.loadNext(kId));
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(exists(path + ".sent.00"));
    std::remove((path + ".sent.00").c_str());
    if (!r.sent) {
      EXPECT_EQ(0, fresh.count());
      EXPECT_TRUE(
          log.has("Upload.loadFile(), [" + path + "] too large to send: 33422341 bytes, at most 33422340"));
      continue;
    }
    const long parts = (r.size + 509) / 510;
    ASSERT_EQ(parts + 2, fresh.count());
    auto start = fresh.takeFirst();
    ASSERT_EQ(kPacketStartSf, start->type);
    const std::string head = payloadOf(*start);
    ASSERT_EQ(8u + std::string("/data.bin").size(), head.size());
    const auto* h = reinterpret_cast<const uint8_t*>(head.data());
    EXPECT_EQ(static_cast<uint32_t>(r.size), getLe32(h));
    EXPECT_EQ(static_cast<uint32_t>(
                  ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))),
              getLe32(h + 4));
    EXPECT_EQ("/data.bin", head.substr(8));
    std::string joined;
    for (long i = 1; i <= parts; ++i) {
      auto part = fresh.takeFirst();
      ASSERT_EQ(kPacketFilPart, part->type);
      ASSERT_GE(part->payloadLen, 3);
      ASSERT_EQ(static_cast<uint16_t>(i), getLe16(part->payload.get()));
      ASSERT_EQ(static_cast<uint8_t>(i), part->seq);
      joined.append(reinterpret_cast<const char*>(part->payload.get()) + 2, part->payloadLen - 2u);
    }
    EXPECT_TRUE(joined == data);
    auto end = fresh.takeFirst();
    ASSERT_EQ(kPacketFilPart, end->type);
    ASSERT_EQ(2, end->payloadLen);
    EXPECT_EQ(static_cast<uint16_t>(parts + 1), getLe16(end->payload.get()));
    EXPECT_EQ(static_cast<uint8_t>(parts + 1), end->seq);
  }
}

TEST_F(UploadTest, EmptyFileIsLoggedAndRenamed) {
  const std::string path = drop("empty.txt", "");
  ageBy(path, 5);
  EXPECT_TRUE(upload.loadNext(kId));
  EXPECT_EQ(0, upload.count());
  EXPECT_TRUE(log.has("Upload cannot read [" + path + "] len=0"));
  EXPECT_TRUE(exists(path + ".sent.00"));
}

TEST_F(UploadTest, SearchOrderAndAges) {
  const std::string other = drop("a.txt", "x");
  const std::string pkt = drop("z.pkt", "8A status\n");
  ageBy(pkt, 0);  // the .pkt file was just written, the other is not 4 s old
  EXPECT_FALSE(upload.loadNext(kId));
  ageBy(pkt, 1);
  EXPECT_TRUE(upload.loadNext(kId));
  EXPECT_EQ(std::vector<std::string>{"status"}, queuedTexts());
  EXPECT_TRUE(exists(pkt + ".sent.00"));
  // Other files need 4 s; a scan that found nothing waits a second.
  ageBy(other, 3);
  EXPECT_FALSE(upload.loadNext(kId));
  ageBy(other, 4);
  EXPECT_TRUE(upload.loadNext(kId));
  EXPECT_EQ(kPacketStartSf, upload.first()->type);
}

TEST_F(UploadTest, SentCopiesGoAfter340Seconds) {
  const std::string copy = drop("old.txt.sent.00", "x");
  ageBy(copy, 340);
  EXPECT_FALSE(upload.loadNext(kId));
  EXPECT_TRUE(exists(copy));
  ageBy(copy, 341);
  Upload other;
  EXPECT_FALSE(other.loadNext(kId));
  EXPECT_FALSE(exists(copy));
}

TEST_F(UploadTest, FirmwareImageIsRenamedAndSentAfterStopCommands) {
  const std::string path = drop("sub/fw_Morvath_v2.bin", patternBytes(600));
  ageBy(path, 5);
  upload.addText("status");  // cleared: a firmware upload starts from scratch
  ASSERT_TRUE(upload.loadNext(kId));
  EXPECT_EQ("Morvath.bin.sent.00", std::string(upload.getSentPath()).substr(folder.size()));
  EXPECT_FALSE(exists(path));
  auto all = drain();
  ASSERT_EQ(4u + 1 + 2 + 1, all.size());
  EXPECT_EQ("sampling 0", payloadOf(*all[0]));
  EXPECT_EQ("sleep 10", payloadOf(*all[1]));
  EXPECT_EQ("del /Morvath.bin", payloadOf(*all[2]));
  EXPECT_EQ("sleep 5", payloadOf(*all[3]));
  EXPECT_EQ("/Morvath.bin", payloadOf(*all[4]).substr(8));
}

TEST_F(UploadTest, PacketTextFileOf1001LinesIsCut) {
  std::string lines;
  for (int i = 0; i < 1001; ++i) lines += "8A line " + std::to_string(i) + "\n";
  lines += "\n\n";
  const std::string path = drop("many.pkt", lines);
  ageBy(path, 2);
  ASSERT_TRUE(upload.loadNext(kId));
  const auto texts = queuedTexts();
  ASSERT_EQ(1000u, texts.size());
  EXPECT_EQ("line 999", texts.back());
  EXPECT_TRUE(log.has("Upload.loadPacketText(), text cut at 1000 lines: 1 lines left unread"));
}

TEST_F(UploadTest, UnknownTypesBecomeCommandsAndBadLinesAreSkipped) {
  const char text[] = "hello world\r\n8A-? gain\nx\nreboot now\n87 [0001]\"hi\"\n";
  PrintCapture capture(1);
  upload.loadPacketText(text, static_cast<int>(sizeof text - 1));
  EXPECT_EQ("pkt==NULL\n\n", capture.text());
  auto all = drain();
  ASSERT_EQ(4u, all.size());
  EXPECT_EQ("hello world", payloadOf(*all[0]));
  EXPECT_EQ(kPacketCommand, all[0]->type);
  EXPECT_EQ(0, all[0]->local);
  EXPECT_EQ("? \"gain\"", payloadOf(*all[1]));
  EXPECT_EQ(1, all[1]->local);
  EXPECT_EQ("reboot now", payloadOf(*all[2]));
  EXPECT_EQ(kPacketFilPart, all[3]->type);
}

TEST_F(UploadTest, ConvertedFirmwareIsQueuedWhole) {
  upload.setConvertFirmware(true);
  const std::string path = drop("Morvath.bin", patternBytes(64001));
  ageBy(path, 5);
  ASSERT_TRUE(upload.loadNext(kId));
  EXPECT_EQ(1001, upload.count());
  EXPECT_FALSE(exists(path));
  const std::string sent = upload.getSentPath();
  EXPECT_NE(std::string::npos, sent.find("l.pkt.sent.00"));
  auto all = drain();
  EXPECT_EQ(0u, payloadOf(*all.back()).find("flash_write 1000 1 "));
}

TEST_F(UploadTest, SleepIsSwallowedAndRestsTheQueue) {
  upload.addText("sleep 3");
  upload.addText("status");
  const int64_t t0 = clock.nowMicros();
  EXPECT_EQ(nullptr, upload.nextPacket(kId, 1));
  EXPECT_TRUE(log.has("Upload Sleep"));
  EXPECT_EQ(1, upload.count());
  clock.set(t0 + 1199000);
  EXPECT_EQ(nullptr, upload.nextPacket(kId, 1));
  clock.set(t0 + 1200000);
  auto pkt = upload.nextPacket(kId, 1);
  EXPECT_EQ("status", text(pkt));
  ASSERT_NE(nullptr, pkt);
  EXPECT_EQ(1, pkt->seq);
  EXPECT_EQ(1, upload.getLastSeq());
  EXPECT_FALSE(upload.isAcknowledged());
}

TEST_F(UploadTest, SamplingOffAndDeleteGoAtOnceOutsideThePacing) {
  upload.addText("sampling 0");
  upload.addText("del /x");
  upload.addText("status");
  auto first = upload.nextPacket(kId, 7);
  auto second = upload.nextPacket(kId, 8);
  EXPECT_EQ("sampling 0", text(first));
  EXPECT_EQ("del /x", text(second));
  EXPECT_EQ(0, first->seq);
  EXPECT_EQ(0, upload.getLastSeq());
  EXPECT_TRUE(upload.isAcknowledged());
  EXPECT_EQ(0, upload.getLastSendMs());
  EXPECT_EQ("status", text(upload.nextPacket(kId, 9)));
}

TEST_F(UploadTest, RebootWaitsThreeSecondsPlusTheInterval) {
  upload.addText("status");
  upload.addText("reboot");
  const int64_t t0 = clock.nowMicros();
  EXPECT_EQ("status", text(upload.nextPacket(kId, 1)));
  upload.acknowledge(1);
  clock.set(t0 + 3199000);
  EXPECT_EQ(nullptr, upload.nextPacket(kId, 2));
  clock.set(t0 + 3200000);
  EXPECT_EQ("reboot", text(upload.nextPacket(kId, 2)));
}

TEST_F(UploadTest, AcknowledgementWait) {
  upload.addText("a");
  upload.addText("b");
  upload.addText("c");
  const int64_t t0 = clock.nowMicros();
  EXPECT_EQ("a", text(upload.nextPacket(kId, 1)));
  clock.set(t0 + 300000);
  EXPECT_EQ(nullptr, upload.nextPacket(kId, 2));  // no acknowledgement, wait not yet over
  clock.set(t0 + 301000);
  EXPECT_EQ("b", text(upload.nextPacket(kId, 2)));
  // Acknowledged, the next goes after the least interval.
  upload.acknowledge(2);
  clock.set(t0 + 301000 + 199000);
  EXPECT_EQ(nullptr, upload.nextPacket(kId, 3));
  clock.set(t0 + 301000 + 200000);
  EXPECT_EQ("c", text(upload.nextPacket(kId, 3)));
}

TEST_F(UploadTest, FileTransferGoesAheadOfEarlierCommands) {
  upload.addText("status");
  const std::string path = drop("f.txt", patternBytes(600));
  ageBy(path, 5);
  upload.loadFile(path.c_str(), kId);
  std::vector<int> types;
  for (uint8_t seq = 1; seq <= 5; ++seq) {
    clock.advance(1000000);
    auto pkt = upload.nextPacket(kId, seq);
    ASSERT_NE(nullptr, pkt);
    types.push_back(pkt->type);
    upload.acknowledge(seq);
  }
  EXPECT_EQ(
      (std::vector<int>{kPacketStartSf, kPacketFilPart, kPacketFilPart, kPacketFilPart, kPacketCommand}),
      types);
}

TEST_F(UploadTest, EverySendPurgesFilesOlderThan1800Seconds) {
  const std::string old = drop("sub.dat", "x");
  upload.addText("a");
  upload.addText("b");
  ageBy(old, 1700);
  ASSERT_NE(nullptr, upload.nextPacket(kId, 1));
  EXPECT_TRUE(exists(old));
  ageBy(old, 1801);
  ASSERT_NE(nullptr, upload.nextPacket(kId, 2));
  EXPECT_FALSE(exists(old));
}

TEST_F(UploadTest, EmptyFolderIsListedOncePerSecond) {
  const std::string marker = drop("marker", "");
  ageBy(marker, 2);
  std::remove(marker.c_str());
  const int64_t t0 = clock.nowMicros();
  EXPECT_FALSE(upload.hasPending(kId));
  drop("late.pkt", "8A status\n");       // old enough from now on
  EXPECT_FALSE(upload.hasPending(kId));  // the empty scan was this second
  EXPECT_FALSE(upload.hasFilePart(kId));
  EXPECT_EQ(0, upload.pendingCount(kId));
  clock.set(t0 + 999000);
  EXPECT_FALSE(upload.hasPending(kId));
  clock.set(t0 + 1000000);
  EXPECT_TRUE(upload.hasPending(kId));
}

// The folder is listed at most once a second; a clock stepped back must not
// make that second last until the clock has caught up again.
TEST_F(UploadTest, AClockSteppedBackDoesNotHoldTheFolderScan) {
  struct Row {
    const char* why;
    const char* name;
    const char* data;
    int64_t stepMicros;  // the clock's step after the empty scan
    bool atOnce;         // found by the very next scan, not a second later
  };
  const Row rows[] = {
      {"a command, no step: the next second", "c.pkt", "8A status\n", 0, false},
      {"a command, an hour back", "c.pkt", "8A status\n", -3600 * 1000000LL, true},
      {"a command, a day back", "c.pkt", "8A status\n", -86400 * 1000000LL, true},
      {"a command, a millisecond back", "c.pkt", "8A status\n", -1000, true},
      {"a file, an hour back", "f.txt", "data", -3600 * 1000000LL, true},
  };
  // Far enough ahead of the files' real times that they are old enough
  // even after the largest step.
  const int64_t t0 = (static_cast<int64_t>(std::time(nullptr)) + 2 * 86400) * 1000000LL;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    clock.set(t0);
    Upload fresh;
    fresh.setLog(&log);
    EXPECT_FALSE(fresh.hasPending(kId));  // an empty folder: the next look a second on
    clock.set(t0 + r.stepMicros);
    const std::string path = drop(r.name, r.data);
    EXPECT_EQ(r.atOnce, fresh.hasPending(kId));
    clock.advance(1000000);
    EXPECT_TRUE(fresh.hasPending(kId));
    EXPECT_TRUE(exists(path + ".sent.00"));
    std::remove(path.c_str());  // left when it was never found
    std::remove((path + ".sent.00").c_str());
  }
}

TEST_F(UploadTest, PushFrontPutsATakenPacketBack) {
  upload.addText("a");
  upload.addText("b");
  auto a = upload.nextPacket(kId, 1);
  upload.pushFront(std::move(a));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), queuedTexts());
}

TEST_F(UploadTest, AbortTable) {
  struct Row {
    const char* why;
    bool transfer;
    std::vector<std::string> commandsAfter;
    bool headerOnlyLast;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"a transfer with a command after it", true, {"status"}, false, {"<end 4>", "sampling 1", "sleep"}},
      {"commands only", false, {"a", "b"}, false, {"sampling 1", "sleep"}},
      {"a header-only last packet", false, {"a"}, true, {"sampling 1", "sleep"}},
      {"a single packet stays", false, {"a"}, false, {"a"}},
  };
  const std::string path = drop("f.txt", patternBytes(1021));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    Upload queue;
    if (r.transfer) queue.loadFile(path.c_str(), kId);
    for (const auto& c : r.commandsAfter) queue.addText(c.c_str());
    if (r.headerOnlyLast) {
      auto ack = std::make_unique<MorvathPacket>();
      ack->setHeader(kPacketAck, 0, 0, 0);
      queue.add(std::move(ack));
    }
    queue.abortTransfer();
    EXPECT_FALSE(queue.isFileLoaded());
    std::vector<std::string> got;
    while (auto pkt = queue.takeFirst()) {
      if (pkt->type == kPacketFilPart) {
        got.push_back(pkt->payloadLen == 2 ? "<end " + std::to_string(getLe16(pkt->payload.get())) + ">"
                                           : "<part>");
      } else {
        got.push_back(payloadOf(*pkt));
      }
    }
    EXPECT_EQ(r.expected, got);
  }
}

// The upload folders are open to every user: whatever is planted in them
// leads the queue nowhere outside its own folder.
TEST_F(UploadTest, PlantedLinksLeadNowhere) {
  const std::string outside = tmp.path() + "outside/";
  makeDirs(outside.c_str(), true);
  struct Row {
    const char* why;
    const char* id;
    bool convert;
    bool folderLink;          // the recorder's folder itself is a link to outside
    const char* linkName;     // else a link of this name in the folder points to outside/victim
    const char* imageBytes;   // a regular "Morvath.bin" beside it, of this many bytes ("" for none)
  };
  const Row rows[] = {
      {"a link at the firmware text's name", "AB01.01000011", true, false, "Pel.%ul.pkt", "130"},
      {"a link named as the image", "AB01.01000012", true, false, "Morvath.bin", ""},
      {"a link named as an image to be renamed", "AB01.01000013", false, false, "fw-Morvath.bin", ""},
      {"the recorder's folder is a link", "AB01.01000014", true, true, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // The victim is large enough to pass for firmware and old enough to be taken.
    writeWholeFile(outside + "victim", patternBytes(200000));
    writeWholeFile(outside + "Morvath.bin", patternBytes(130));
    ageBy(outside + "victim", 2000);
    const std::string dir = tmp.path() + "upload/" + r.id + "/";
    if (r.folderLink) {
      ASSERT_EQ(0, plantLink(outside.c_str(), (tmp.path() + "upload/" + r.id).c_str()));
    } else {
      makeDirs(dir.c_str(), true);
      if (r.imageBytes[0] != '\0') {
        writeWholeFile(dir + "Morvath.bin", patternBytes(std::strtoul(r.imageBytes, nullptr, 10)));
      }
      char name[64];
      std::snprintf(name, sizeof name, r.linkName, static_cast<unsigned>(clockNowSeconds()));
      ASSERT_EQ(0, plantLink((outside + "victim").c_str(), (dir + name).c_str()));
    }
    log.lines.clear();
    Upload queue;
    queue.setLog(&log);
    queue.setConvertFirmware(r.convert);
    EXPECT_FALSE(queue.loadNext(r.id));
    EXPECT_EQ(0, queue.count());
    if (r.imageBytes[0] != '\0') {
      EXPECT_TRUE(exists(dir + "Morvath.bin"));  // kept for a later try
    }
    // Every send purges old files of the folder: never those outside it.
    queue.addText("status");
    EXPECT_NE(nullptr, queue.nextPacket(r.id, 1));
    EXPECT_TRUE(readWholeFile(outside + "victim") == patternBytes(200000));
    NameList there;
    listFilesIn(outside, there, false);
    there.sort();
    EXPECT_EQ((NameList{"Morvath.bin", "victim"}), there);
    if (r.folderLink) {
      EXPECT_EQ(1, std::count_if(log.lines.begin(), log.lines.end(), [&](const std::string& l) {
                  return l == "PacketList.getUploadDir(), upload folder " + dir + " is a link: refused";
                }));
    }
  }
}

// Only a last path element that holds "Morvath" and ends in ".bin" is a
// firmware image; files beside it go as the ordinary files they are.
TEST_F(UploadTest, OnlyImageNamesAreFirmware) {
  const char* const names[] = {"Morvath.bin.md5", "sub/notes-Morvath.bin.txt", "Morvath/readme.bin",
                               "Morvath.binary"};
  upload.setConvertFirmware(true);
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::string path = drop(name, "d41d8cd98f00b204e9800998ecf8427e  Morvath.bin\n");
    ageBy(path, 5);
    Upload queue;
    queue.setConvertFirmware(true);
    ASSERT_TRUE(queue.loadNext(kId));
    EXPECT_FALSE(exists(folder + "Morvath.bin"));
    EXPECT_TRUE(exists(path + ".sent.00"));
    ASSERT_EQ(3, queue.count());  // STARTSF, one part, the end part: no firmware commands
    auto start = queue.takeFirst();
    ASSERT_EQ(kPacketStartSf, start->type);
    EXPECT_EQ(std::string("/") + name, payloadOf(*start).substr(8));
    std::remove((path + ".sent.00").c_str());
  }
}

// Converted, an image above about 12.9 MB would give a packet text too large
// to send: it is refused before anything is written, and kept.
TEST_F(UploadTest, ImageTooLargeToConvertIsKept) {
  upload.setConvertFirmware(true);
  const std::string image = folder + "Morvath.bin";
  FILE* f = std::fopen(image.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(0, ftruncate(fileno(f), 13500000));
  std::fclose(f);
  const std::string other = drop("z.txt", "x");
  ageBy(image, 5);
  EXPECT_FALSE(upload.loadNext(kId));
  EXPECT_EQ(0, upload.count());
  EXPECT_TRUE(log.has("Upload.loadNext(), firmware image [" + image +
                      "] too large to convert: 13500000 bytes give 34904534 bytes of packet text, at most "
                      "33422340"));
  EXPECT_EQ(13500000, fileSize(image.c_str()));
  NameList files;
  listFilesIn(folder, files, false);
  files.sort();
  EXPECT_EQ((NameList{"Morvath.bin", "z.txt"}), files);
  // The kept image no longer stands in front of the other files.
  clock.advance(1000000);
  ASSERT_TRUE(upload.loadNext(kId));
  EXPECT_EQ(kPacketStartSf, upload.first()->type);
  EXPECT_TRUE(exists(other + ".sent.00"));
  EXPECT_TRUE(exists(image));
  EXPECT_EQ(1, std::count_if(log.lines.begin(), log.lines.end(), [](const std::string& l) {
              return l.find("too large to convert") != std::string::npos;
            }));
}

// A line the line reader cuts at 1000 bytes is dropped whole: neither its
// head nor its tail, read as a line of its own, may reach the recorder.
TEST_F(UploadTest, OverLongPacketTextLinesAreDroppedWhole) {
  // The tail of the 1015-character line is a local REQFILE of its own.
  const std::string hostile = "8A " + std::string(997, 'x') + "86-/settings.ss";
  ASSERT_EQ(1015u, hostile.size());
  const std::string kept(512, 'a');  // a whole line's COMMAND, cut at the payload's size
  struct Row {
    const char* why;
    std::string text;
    std::vector<std::string> queued;
    bool logged;
  };
  const Row rows[] = {
      {"999 characters", "8A " + std::string(996, 'a') + "\n8A status\n", {kept, "status"}, false},
      {"1000 characters", "8A " + std::string(997, 'a') + "\n8A status\n", {kept, "status"}, false},
      {"1001 characters", "8A " + std::string(998, 'a') + "\n8A status\n", {"status"}, true},
      {"1015 characters", hostile + "\r\n8A status\n", {"status"}, true},
      {"5000 characters", "8A " + std::string(4997, 'a') + "\n8A status\n", {"status"}, true},
      {"ended by a TAB", hostile + "\t8A status\n", {"status"}, true},
      {"the last line", "8A status\n" + hostile, {"status"}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    log.lines.clear();
    upload.loadPacketText(r.text.data(), static_cast<int>(r.text.size()));
    EXPECT_EQ(r.queued, queuedTexts());
    EXPECT_EQ(r.logged, log.hasPrefix("Upload.loadPacketText(), line "));
  }

  // Each dropped line counts once, and the file is logged once.
  std::string text = hostile + "\n" + hostile + "\n";
  for (int i = 0; i < 998; ++i) text += "8A line " + std::to_string(i) + "\n";
  log.lines.clear();
  upload.loadPacketText(text.data(), static_cast<int>(text.size()));
  const auto texts = queuedTexts();
  ASSERT_EQ(998u, texts.size());
  EXPECT_EQ("line 997", texts.back());
  EXPECT_EQ((std::vector<std::string>{
                "Upload.loadPacketText(), line 1 longer than 1000 characters dropped (2 such lines)"}),
            log.lines);
}
