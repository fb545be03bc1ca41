/*
 * Tests for PacketList, the queue of MorvathPacket objects a session sends from. The tests cover
 * when an acknowledgement counts, the FIFO order and ownership of the queue, text matching, how
 * the pacing interval comes from the timeout, the recorder upload folders under the global
 * uploadDir, and how a sent file is renamed. UploadDirTest points uploadDir into a temporary
 * folder for each test and puts it back afterwards, because makeUploadDir and getUploadDir read
 * that global. TestList gives a test direct access to the protected pacing fields, so a test can
 * start from a sent, unacknowledged packet.
 */
#include "link/PacketList.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/Clock.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folderWalk.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/printing.h"
#include "support/CaptureLog.h"
#include "support/ConsoleCapture.h"
#include "support/TempDir.h"
#include "support/files.h"

namespace {

// A queue whose pacing state a test may set, as the upload queues do.
class TestList : public PacketList {
 public:
  // This writes the protected fields directly, so no packet has to be sent first. Clearing
  // _acknowledged is needed because a new list reports itself acknowledged; without this the
  // ASSERT_FALSE in the acknowledge test would fail.
  void setLastSeq(uint8_t seq) {
    _lastSeq = seq;
    _acknowledged = false;
  }
};

// The upload folder points into a temporary folder while a test runs;
// printing is off so expected console lines stay out of the output.
class UploadDirTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so tmp.path() already exists here. The old uploadDir
  // is saved before it is overwritten, and formatCut is given the buffer's size.
  UploadDirTest() {
    copyCut(_savedUpload, uploadDir);
    formatCut(uploadDir, sizeof uploadDir, "%supload/", tmp.path().c_str());
  }
  ~UploadDirTest() override { copyCut(uploadDir, _savedUpload); }

  TempDir tmp;

 private:
  // This is sized like uploadDir, so copying it back in the destructor restores the whole saved
  // value.
  char _savedUpload[sizeof uploadDir];
  QuietConsole _quiet;
};

}  // namespace

// An ack counts only if it equals the last sent seq or that seq plus one, in uint8_t arithmetic.
// For example, 255 is acknowledged by 0 because 255 + 1 wraps to 0. A last seq of 0 is not
// acknowledged by 255, and 4 is not acknowledged by 3 or 6.
TEST(PacketList, AcknowledgeTakesTheLastSentOrItsSuccessor) {
  struct Row {
    uint8_t lastSeq;
    uint8_t ack;
    bool acknowledged;
  };
  const Row rows[] = {
      {4, 4, true}, {4, 5, true}, {4, 6, false}, {4, 3, false}, {255, 0, true}, {255, 255, true}, {0, 255, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.lastSeq) + " acked by " + std::to_string(r.ack));
    TestList list;
    list.setLastSeq(r.lastSeq);
    ASSERT_FALSE(list.isAcknowledged());
    list.acknowledge(r.ack);
    EXPECT_EQ(r.acknowledged, list.isAcknowledged());
  }
  // setAcknowledged marks the packet done without any ack number.
  TestList list;
  list.setLastSeq(9);
  list.setAcknowledged();
  EXPECT_TRUE(list.isAcknowledged());
}

// A new list is acknowledged and empty, and takeFirst on it gives null. addText builds a
// kPacketCommand packet with seq, from and to set to 0. Its payload length is 10 for "sampling 0",
// so no terminating byte is counted.
TEST_F(UploadDirTest, QueueKeepsOrderAndOwnership) {
  PacketList list;
  EXPECT_TRUE(list.isAcknowledged());
  EXPECT_FALSE(list.hasPackets());
  EXPECT_EQ(nullptr, list.takeFirst());
  ASSERT_TRUE(list.addText("sampling 0"));
  auto reqFile = std::make_unique<MorvathPacket>();
  reqFile->setText(kPacketReqFile, 1, 2, 7, "/settings.ss");
  list.add(std::move(reqFile));
  // A null packet is dropped, so the count stays at 2.
  list.add(nullptr);
  EXPECT_EQ(2, list.count());

  // takeFirst moves the oldest packet out to the caller, while first() only looks at the next one.
  std::unique_ptr<MorvathPacket> first = list.takeFirst();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(kPacketCommand, first->type);
  EXPECT_EQ(0, first->seq);
  EXPECT_EQ(0u, first->from);
  EXPECT_EQ(0u, first->to);
  EXPECT_EQ(10, first->payloadLen);
  EXPECT_EQ(kPacketReqFile, list.first()->type);
  list.clear();
  EXPECT_EQ(0, list.count());

  // Text one byte longer than kMaxPayload is refused, and nothing is queued.
  EXPECT_FALSE(list.addText(std::string(kMaxPayload + 1, 'x').c_str()));
  EXPECT_EQ(0, list.count());
}

// contains matches a stored text only as a whole: both a longer and a shorter query fail. At most
// the first 39 characters of a stored text are compared. So the 39-character prefix of the
// 43-character text matches, and the full 43 characters do not.
TEST(PacketList, ContainsComparesTheWholePrintableStart) {
  PacketList list;
  list.addText("sampling 0");
  list.addText("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG");  // 43 characters
  struct Row {
    const char* text;
    bool found;
  };
  const Row rows[] = {
      {"sampling 0", true},
      {"sampling 0 now", false},
      {"sampling", false},
      {"abcdefghijklmnopqrstuvwxyz0123456789ABC", true},  // the first 39
      {"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.found, list.contains(r.text));
  }
}

TEST(PacketList, TimeoutSetsTheLeastInterval) {
  // The least interval is the timeout capped at 200 ms. For example, 150 gives 150, 5000 gives 200
  // and 0 gives 0.
  const int rows[][2] = {{150, 150}, {200, 200}, {5000, 200}, {0, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    PacketList list;
    list.setTimeout(r[0]);
    EXPECT_EQ(r[0], list.getTimeoutMs());
    EXPECT_EQ(r[1], list.getMinIntervalMs());
  }
}

// makeUploadDir creates "<uploadDir><id>/" and returns that path. getUploadDir returns the same
// path and sometimes updates the folder's modification time. Here the third call does it. After a
// touch, 1001 further calls leave the time alone and the 1002nd touches again.
TEST_F(UploadDirTest, UploadFolderIsMadeAndTouchedEveryThousandAndSecondCall) {
  PacketList list;
  const std::string folder = tmp.path() + "upload/AB01.01000001/";
  EXPECT_EQ(folder, list.makeUploadDir("AB01.01000001"));
  struct stat st {};
  ASSERT_EQ(0, stat(folder.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // Setting the time back an hour makes any touch show up as a later mtime.
  const time_t old = clockNowSeconds() - 3600;
  ASSERT_TRUE(setFileTime(folder.c_str(), old));
  EXPECT_EQ(folder, list.getUploadDir("AB01.01000001"));
  EXPECT_EQ(folder, list.getUploadDir("AB01.01000001"));
  EXPECT_EQ(old, mtimeOf(folder));
  list.getUploadDir("AB01.01000001");  // the third call touches
  EXPECT_GT(mtimeOf(folder), old);

  ASSERT_TRUE(setFileTime(folder.c_str(), old));
  for (int i = 0; i < 1001; ++i) list.getUploadDir("AB01.01000001");
  EXPECT_EQ(old, mtimeOf(folder));
  list.getUploadDir("AB01.01000001");  // the 1002nd after the last touch
  EXPECT_GT(mtimeOf(folder), old);
}

// An id that is ".", "..", or that holds a '/', gives an empty path from both calls. Nothing is
// created, not even the upload root.
TEST_F(UploadDirTest, RecorderIdsThatAreNoFolderNameGiveNoPath) {
  PacketList list;
  for (const char* id : {"../etc", "a/b", "..", "."}) {
    SCOPED_TRACE(id);
    EXPECT_STREQ("", list.makeUploadDir(id));
    EXPECT_STREQ("", list.getUploadDir(id));
  }
  EXPECT_FALSE(tmp.exists("upload"));
}

// A recorder's folder is open to every user: one that is a link is refused,
// so nothing is made open, touched, sent or written where it points. The
// upload root itself is the operator's and may be a link.
TEST_F(UploadDirTest, AFolderThatIsALinkGivesNoPath) {
  // The link target is made 0700 and an hour old, so any chmod or touch made through the link
  // would show in its mode or mtime.
  const std::string outside = tmp.path() + "outside";
  makeDirs((outside + "/").c_str(), true);
  ASSERT_EQ(0, chmod(outside.c_str(), 0700));
  const time_t old = clockNowSeconds() - 3600;
  ASSERT_TRUE(setFileTime(outside.c_str(), old));
  makeDirs((tmp.path() + "upload/").c_str(), true);
  const std::string folder = tmp.path() + "upload/AB01.01000001/";
  ASSERT_EQ(0, plantLink(outside.c_str(), (tmp.path() + "upload/AB01.01000001").c_str()));

  CaptureLog log("upload");
  PacketList list;
  list.setLog(&log);
  EXPECT_STREQ("", list.makeUploadDir("AB01.01000001"));
  // 1005 calls pass the 1002-call touch point, so a touch made through the link would be caught.
  for (int i = 0; i < 1005; ++i) EXPECT_STREQ("", list.getUploadDir("AB01.01000001"));
  struct stat st {};
  ASSERT_EQ(0, stat(outside.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777u);
  EXPECT_EQ(old, st.st_mtime);
  // There are 1006 refusals but only one log line, so a folder that stays a link is logged once.
  EXPECT_EQ((std::vector<std::string>{"PacketList.makeUploadDir(), upload folder " + folder +
                                      " is a link: refused"}),
            log.lines);

  // Once a real folder again, it is taken, and a later link is logged anew.
  ASSERT_EQ(0, unlink((tmp.path() + "upload/AB01.01000001").c_str()));
  // Once the path is a real folder again it is accepted. When it becomes a link again, a second
  // line is logged.
  EXPECT_EQ(folder, list.makeUploadDir("AB01.01000001"));
  ASSERT_EQ(0, rmdir(folder.c_str()));
  ASSERT_EQ(0, plantLink(outside.c_str(), (tmp.path() + "upload/AB01.01000001").c_str()));
  EXPECT_STREQ("", list.getUploadDir("AB01.01000001"));
  EXPECT_EQ(2u, log.lines.size());

  const std::string root = tmp.path() + "root";
  makeDirs((root + "/").c_str(), true);
  ASSERT_EQ(0, symlink(root.c_str(), (tmp.path() + "rootlink").c_str()));
  // Here the upload root itself is reached through a link. The recorder folder is created inside
  // the link's target.
  formatCut(uploadDir, sizeof uploadDir, "%srootlink/", tmp.path().c_str());
  // The operator's own link in the base folder is followed.
  EXPECT_EQ(tmp.path() + "rootlink/AB01.01000001/", list.makeUploadDir("AB01.01000001"));
  EXPECT_TRUE(isDirectory((root + "/AB01.01000001").c_str()));
  clearFollowedRoots();
}

// markSent renames the file to one number past the highest existing ".sent.NN" copy. For example,
// a lone copy 03 leads to 04, not to the free 00. Renaming to 09 leaves no 09 file behind,
// although getSentPath names it. When 09 already exists the file is not renamed; it is removed and
// the give-up line is printed.
TEST_F(UploadDirTest, MarkSentRenamesToTheNextFreeCopy) {
  struct Row {
    const char* why;
    std::vector<int> copiesBefore;
    bool renamed;          // renamed to the next copy
    const char* newCopy;   // its new name
    bool message;          // "MAX_SEND_RETRIES reached." on the console
  };
  const Row rows[] = {
      {"first time", {}, true, "a.pkt.sent.00", false},
      {"after eight copies", {0, 1, 2, 3, 4, 5, 6, 7}, true, "a.pkt.sent.08", false},
      {"numbering follows the highest copy", {3}, true, "a.pkt.sent.04", false},
      {"the tenth time goes at once", {0, 1, 2, 3, 4, 5, 6, 7, 8}, true, "a.pkt.sent.09", false},
      {"a stray ninth copy", {9}, false, "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir dir;
    const std::string path = dir.file("a.pkt");
    dir.write("a.pkt", "8A-status\n");
    char name[32];
    for (int i : r.copiesBefore) {
      formatCut(name, sizeof name, "a.pkt.sent.%02d", i);
      dir.write(name, "old");
    }
    PacketList list;
    // Printing is turned on only around markSent so the give-up message can be captured, and
    // turned off again before any check.
    printFlag.store(1);
    testing::internal::CaptureStdout();
    list.markSent(path.c_str());
    const std::string console = testing::internal::GetCapturedStdout();
    printFlag.store(0);
    EXPECT_EQ(r.message ? "MAX_SEND_RETRIES reached.  Giving up.  " + path + "\n" : "", console);
    EXPECT_FALSE(dir.exists("a.pkt"));
    EXPECT_FALSE(dir.exists("a.pkt.sent.09"));
    if (!r.renamed) continue;
    EXPECT_EQ(dir.file(r.newCopy), list.getSentPath());
    // Only the 09 copy is expected to read back empty, since it does not remain.
    const bool copyKept = std::strcmp(r.newCopy, "a.pkt.sent.09") != 0;
    EXPECT_EQ(copyKept ? "8A-status\n" : "", dir.read(r.newCopy));
  }
}
