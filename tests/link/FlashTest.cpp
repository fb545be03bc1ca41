/*
 * Checks the sender that turns a recorder's firmware image in its upload folder into a queue of
 * link packets: one "sampling 0" command, one 520-byte flash packet per 512 image bytes, then five
 * closing commands. The fixture points the global uploadDir at a temporary tree and restores it on
 * exit. It drives image age and packet pacing through a FakeClock. It checks how the sender
 * refuses images that are too small, too new, or planted through links or FIFOs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "link/Flash.h"
#include "link/FlashPacket.h"
#include "shared/Clock.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/linkFrames.h"

namespace {

// Recorder id; the sender's folder is upload/<id>/ under the temporary tree.
constexpr const char* kId = "AB01.01000001";

// Deterministic, nonzero-leading pattern: byte i is (i * 31 + 1) mod 256, so byte 0 is 1 and byte
// 1 is 32, which lets each chunk be compared against the image.
std::string imageBytes(std::size_t n) {
  std::string image(n, '\0');
  for (std::size_t i = 0; i < n; ++i) image[i] = static_cast<char>((i * 31 + 1) & 0xFF);
  return image;
}

class FlashTest : public ::testing::Test {
 protected:
  // The global uploadDir is saved first and then repointed, and setDirectory runs only after that,
  // so the sender's folder lies inside the temporary tree.
  FlashTest() {
    copyCut(_savedUpload, uploadDir);
    formatCut(uploadDir, sizeof uploadDir, "%supload/", tmp.path().c_str());
    folder = tmp.path() + "upload/" + kId + "/";
    makeDirs(folder.c_str(), true);
    flash.setDirectory(kId);
    flash.setEnabled(true);
  }
  ~FlashTest() override { copyCut(uploadDir, _savedUpload); }

  std::string image() const { return folder + "Morvath.bin"; }
  // After writing, the fake clock is set ageSeconds past the file's newest change. A failed ASSERT
  // here leaves only this helper, not the test.
  void dropImage(std::size_t n, int ageSeconds) {
    writeWholeFile(image(), imageBytes(n));
    ASSERT_TRUE(clock.setAfterNewestChange(image(), ageSeconds));
  }
  bool exists(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }

  TempDir tmp;
  std::string folder;
  FakeClock clock;
  Flash flash;

 private:
  // Sized from uploadDir itself, so saving and restoring never cuts the path.
  char _savedUpload[sizeof uploadDir];
  QuietConsole _quiet;
};

}  // namespace

// Sizes around 131072 bytes: one byte short is refused and the image left in place. 131072 / 512
// gives 256 chunks, and one byte more needs a 257th chunk holding 1 image byte.
TEST_F(FlashTest, RunsBySize) {
  struct Row {
    std::size_t size;
    int chunks;  // 0: not sent
  };
  const Row rows[] = {{131071, 0}, {131072, 256}, {131073, 257}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    // A fresh sender per row, so no queue or state carries over between sizes.
    Flash run;
    run.setDirectory(kId);
    dropImage(r.size, 10);
    const std::string data = imageBytes(r.size);
    if (r.chunks == 0) {
      EXPECT_FALSE(run.makePackets());
      EXPECT_EQ(0, run.count());
      EXPECT_TRUE(exists(image()));
      continue;
    }
    ASSERT_TRUE(run.makePackets());
    EXPECT_FALSE(exists(image()));
    EXPECT_TRUE(exists(image() + ".sent.00"));
    // The renamed copy is removed so the next row starts with only its own image.
    std::remove((image() + ".sent.00").c_str());
    // One leading command, the chunks, then five closing commands: 1 + 256 + 5 = 262 packets for
    // 131072 bytes.
    ASSERT_EQ(1 + r.chunks + 5, run.count());
    EXPECT_EQ("sampling 0", payloadOf(*run.takeFirst()));
    for (int i = 0; i < r.chunks; ++i) {
      auto pkt = run.takeFirst();
      ASSERT_EQ(kPacketFlash, pkt->type);
      ASSERT_EQ(520, pkt->payloadLen);
      const uint8_t* p = pkt->payload.get();
      // Layout: bytes 0..3 hold the chunk index little-endian, 4..7 the linkCheck of the 512 data
      // bytes, and 8..519 the data.
      ASSERT_EQ(static_cast<uint32_t>(i), getLe32(p));
      ASSERT_EQ(linkCheck(p + 8, 512), getLe32(p + 4));
      const std::size_t offset = static_cast<std::size_t>(i) * 512;
      const std::size_t n = std::min<std::size_t>(512, r.size - offset);
      ASSERT_EQ(0, std::memcmp(data.data() + offset, p + 8, n));
      // Past the image's end the chunk holds erased flash.
      for (std::size_t k = n; k < 512; ++k) ASSERT_EQ(0xFF, p[8 + k]);
    }
    for (const char* closing : {"flash_check", "sleep 10", "sampling 1", "sleep 5", "reboot"}) {
      EXPECT_EQ(closing, payloadOf(*run.takeFirst()));
    }
  }
}

// make(image, length, 512, index) fails once the chunk starts at or past the image's end, here
// index 1 of a 512-byte image.
TEST(FlashPacket, ChunkCheck) {
  const std::vector<uint8_t> zeros(512, 0);
  FlashPacket pkt;
  ASSERT_TRUE(pkt.make(zeros.data(), 512, 512, 0));
  EXPECT_EQ(0u, getLe32(pkt.payload.get() + 4));
  EXPECT_FALSE(pkt.make(zeros.data(), 512, 512, 1));  // wholly past the image
  // One byte of image: the other 511 are 0xFF and the check covers them.
  const uint8_t one = 0x12;
  ASSERT_TRUE(pkt.make(&one, 1, 512, 0));
  std::vector<uint8_t> expected(512, 0xFF);
  expected[0] = 0x12;
  EXPECT_EQ(linkCheck(expected.data(), expected.size()), getLe32(pkt.payload.get() + 4));
}

// A 3-second-old image is refused and kept, and a 5-second-old one is accepted; the exact cut-off
// between them is not pinned here.
TEST_F(FlashTest, ImageMustBeFourSecondsOld) {
  dropImage(131072, 3);
  EXPECT_FALSE(flash.makePackets());
  EXPECT_TRUE(exists(image()));
  dropImage(131072, 5);
  EXPECT_TRUE(flash.makePackets());
}

// With a 5000 ms interval, the first packet goes out at once carrying the given seq. The next
// waits a full 5000000 µs, not 4999000. After a chunk, nothing more goes until setResponded, which
// releases the next chunk (index 1) with no time passing.
TEST_F(FlashTest, PacingByIntervalAndByReply) {
  flash.setIntervalMs(5000);
  dropImage(131072, 10);
  const int64_t t0 = clock.nowMicros();
  auto first = flash.nextPacket(1);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ("sampling 0", payloadOf(*first));
  EXPECT_EQ(1, first->seq);
  EXPECT_TRUE(flash.isPending());
  clock.set(t0 + 4999000);
  EXPECT_EQ(nullptr, flash.nextPacket(2));
  clock.set(t0 + 5000000);
  auto chunk = flash.nextPacket(2);
  ASSERT_NE(nullptr, chunk);
  EXPECT_EQ(kPacketFlash, chunk->type);
  EXPECT_EQ(nullptr, flash.nextPacket(3));
  flash.setResponded();
  auto next = flash.nextPacket(3);
  ASSERT_NE(nullptr, next);
  EXPECT_EQ(1u, getLe32(next->payload.get()));
  EXPECT_EQ(3, flash.getLastSeq());
}

TEST_F(FlashTest, NothingQueuedAndNoImage) {
  EXPECT_EQ(nullptr, flash.nextPacket(1));
  EXPECT_FALSE(flash.isPending());
  // A small file keeps the sender pending but is never sent.
  dropImage(1000, 10);
  // A 1000-byte file is below the 131072-byte minimum: pending stays true, but nextPacket never
  // sends it and the file stays.
  EXPECT_TRUE(flash.isPending());
  clock.advance(2000000);
  EXPECT_EQ(nullptr, flash.nextPacket(1));
  EXPECT_TRUE(exists(image()));
  flash.setEnabled(false);
  EXPECT_FALSE(flash.isPending());
}

// The look at t0 finds nothing. Another file arriving within 999 ms is not seen, and it is found
// after a full second; the extra ten seconds let the rewritten file pass the age check too.
TEST_F(FlashTest, ImageIsLookedForOnceASecond) {
  // The image lands just after a look that found nothing.
  dropImage(131072, 10);
  const std::string data = readWholeFile(image());
  std::remove(image().c_str());
  const int64_t t0 = clock.nowMicros();
  EXPECT_EQ(nullptr, flash.nextPacket(1));
  writeWholeFile(image(), data);
  clock.set(t0 + 999000);
  EXPECT_EQ(nullptr, flash.nextPacket(1));
  clock.set(t0 + 1000000 + 10 * 1000000);
  EXPECT_NE(nullptr, flash.nextPacket(1));
}

// The upload folder is open to every user: the sender takes only a regular
// file of its own folder, never what a link points to.
TEST_F(FlashTest, PlantedImagesAreNeverRead) {
  // Holds the real target of each plant; after every row it must still hold exactly its one
  // untouched file.
  const std::string outside = tmp.path() + "outside/";
  makeDirs(outside.c_str(), true);
  struct Row {
    const char* why;
    const char* id;
    int kind;  // 0 the image is a link, 1 the folder is a link, 2 the image is a FIFO
  };
  const Row rows[] = {
      {"a link named as the image", "AB01.01000021", 0},
      {"the recorder's folder is a link", "AB01.01000022", 1},
      {"a FIFO named as the image", "AB01.01000023", 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // Large and old enough to pass for firmware.
    writeWholeFile(outside + "Morvath.bin", imageBytes(200000));
    const std::string dir = tmp.path() + "upload/" + r.id;
    makeDirs((dir + "/").c_str(), true);
    Flash sender;
    sender.setEnabled(true);
    sender.setDirectory(r.id);
    // The image path is resolved before anything is planted, so kind 1 checks a folder swapped for
    // a link after setDirectory.
    ASSERT_NE('\0', sender.getImagePath()[0]);
    if (r.kind == 1) {
      // The folder became a link after the session started.
      ASSERT_EQ(0, rmdir(dir.c_str()));
      ASSERT_EQ(0, plantLink(outside.c_str(), dir.c_str()));
    } else if (r.kind == 0) {
      ASSERT_EQ(0, plantLink((outside + "Morvath.bin").c_str(), (dir + "/Morvath.bin").c_str()));
    } else {
      ASSERT_EQ(0, mkfifo((dir + "/Morvath.bin").c_str(), 0666));
    }
    // The age is taken from the target's change time, so only the planting, not the age, can make
    // the sender refuse.
    ASSERT_TRUE(clock.setAfterNewestChange(outside + "Morvath.bin", 10));
    EXPECT_FALSE(sender.isPending());
    EXPECT_FALSE(sender.makePackets());
    EXPECT_EQ(nullptr, sender.nextPacket(1));
    EXPECT_EQ(0, sender.count());
    // The target is still named Morvath.bin, so it was neither read into packets nor renamed with
    // a .sent suffix.
    NameList there;
    listFilesIn(outside, there, false);
    EXPECT_EQ(NameList{"Morvath.bin"}, there);
  }
}
