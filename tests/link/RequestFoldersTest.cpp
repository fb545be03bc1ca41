/*
 * Tests for RequestFolders. init makes world-open request/ and response/ folders under a base
 * path, with %U expanded from userDir. loadRequestPackets scans the request folder for files meant
 * for a recorder id or station, turns their lines into packets and removes the files. It deletes
 * old files meant for nobody and .log files. writeRequest writes a REQFILE request named site.id.
 * A FakeClock set relative to file change times makes file ages exact. The cases cover name
 * matching, age limits, the one-second pause after an empty look, refusal of links and FIFOs, the
 * 1000-line cap, and two concurrent sessions that must each claim every file only once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/RequestFolders.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/userFolders.h"
#include "support/CaptureLog.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/linkFrames.h"

namespace {

using Packets = std::deque<std::unique_ptr<MorvathPacket>>;

class RequestFoldersTest : public ::testing::Test {
 protected:
  // The fixture's folders is set up on the temporary folder before each test body, so request/ and
  // response/ exist; requestDir keeps its trailing slash.
  RequestFoldersTest() {
    folders.init(tmp.path().c_str(), &log);
    requestDir = tmp.path() + "request/";
  }

  // Writes a request file and sets the clock seconds after its last change.
  std::string drop(const std::string& name, const std::string& text, int ageSeconds) {
    const std::string path = requestDir + name;
    writeWholeFile(path, text);
    ageAt(path, ageSeconds);
    return path;
  }
  // The clock is moved rather than the file, so ageAt also changes the age of every other file
  // written around the same moment.
  void ageAt(const std::string& path, int seconds) {
    ASSERT_TRUE(clock.setAfterNewestChange(path, seconds));
  }

  TempDir tmp;
  FakeClock clock;
  CaptureLog log{"requests"};
  RequestFolders folders;
  std::string requestDir;

 private:
  QuietConsole _quiet;
};

}  // namespace

TEST_F(RequestFoldersTest, InitMakesBothFolders) {
  EXPECT_TRUE(isDirectory((tmp.path() + "request").c_str()));
  EXPECT_TRUE(isDirectory((tmp.path() + "response").c_str()));
  EXPECT_EQ(tmp.path() + "response/", folders.getResponseDir());

  // userDir is the global used for %U. It is saved, pointed at a temporary user folder for this
  // init only, and restored straight after so no other test sees the change.
  char saved[sizeof userDir];
  copyCut(saved, userDir);
  std::string user = tmp.path() + "user";
  copyCut(userDir, user.c_str());
  const std::string base = "%U/hub/";
  RequestFolders other;
  other.init(base.c_str(), &log);
  copyCut(userDir, saved);
  EXPECT_EQ("%U/hub/", base);  // the caller's text is not rewritten
  EXPECT_EQ(user + "/hub/request/", other.getRequestDir());
  EXPECT_TRUE(isDirectory((user + "/hub/request").c_str()));
}

TEST_F(RequestFoldersTest, NameTable) {
  struct Row {
    const char* name;
    const char* station;
    bool taken;
  };
  // For recorder 0x0100abcd, a file is taken when its name holds the recorder's id in lowercase
  // hex after '_' or the wildcard "_0" / "_00000000". It is also taken when a non-empty station
  // text appears anywhere in the name. For example, "LAB.txt" holds "AB" at index 1, so it is
  // taken; "get_0100ABCD.txt" is not, because of the case.
  const Row rows[] = {
      {"get_0100abcd.txt", "", true},   {"get_0100abcd_x", "", true},
      {"get_0100abce.txt", "", false},  {"get_0100ABCD.txt", "", false},
      {"all_0.txt", "", true},          {"all_0_x", "", true},
      {"all_00000000.txt", "", true},   {"all_00000000_x", "", true},
      {"AB01.00000000", "", false},                               // no station known: nothing station-named
      {"plain.txt", "", false},                                   // "." must not stand for an unknown station
      {"AB01.00000000", "AB01", true},  {"LAB.txt", "AB", true},  // found anywhere in the name
      {"AB01.00000000", "AB02", false}, {"_0.txt", "", false},    // 6 characters: never for anyone
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " station " + r.station);
    // Each file holds two request lines and is 10 seconds old, so a taken file yields exactly 2
    // packets and disappears.
    const std::string path = drop(r.name, "8A status\n86-/settings.ss", 10);
    // A fresh session per row, because a session whose look found nothing waits a second before
    // looking again and would hide the later rows.
    RequestFolders session;
    session.init(tmp.path().c_str(), &log);
    Packets packets;
    EXPECT_EQ(r.taken ? 2 : 0, session.loadRequestPackets(0x0100abcd, r.station, packets));
    EXPECT_EQ(r.taken, !pathExists(path));
    if (r.taken) {
      ASSERT_EQ(2u, packets.size());
      EXPECT_EQ(kPacketCommand, packets[0]->type);
      EXPECT_EQ("status", payloadOf(*packets[0]));
      EXPECT_EQ(kPacketReqFile, packets[1]->type);
      // Each packet carries the log given to init as its context.
      EXPECT_EQ(&log, packets[1]->context);
    }
    // Removes files that were not taken, so they do not match in later rows.
    std::remove(path.c_str());
  }
}

TEST_F(RequestFoldersTest, FilesForNobodyGoAfter120Seconds) {
  // Neither file is for this recorder: one names another id and "abc" matches no rule. Both stay
  // at 120 seconds old and are deleted at 122, without giving packets.
  const std::string forOther = drop("get_01000002.txt", "8A status", 0);
  const std::string tiny = drop("abc", "8A status", 0);
  Packets packets;
  // Both files were written together, so this sets the age of both.
  ageAt(tiny, 120);
  EXPECT_EQ(0, folders.loadRequestPackets(0x0100abcd, "AB01", packets));
  EXPECT_TRUE(pathExists(forOther));
  EXPECT_TRUE(pathExists(tiny));
  ageAt(tiny, 122);
  EXPECT_EQ(0, folders.loadRequestPackets(0x0100abcd, "AB01", packets));
  EXPECT_FALSE(pathExists(forOther));
  EXPECT_FALSE(pathExists(tiny));
}

// A .log file is deleted unread even at age 0, while a matching .txt file of age 0 is left to
// wait.
TEST_F(RequestFoldersTest, LogFilesGoUnreadAndYoungFilesWait) {
  const std::string logFile = drop("x_0100abcd.log", "8A status", 0);
  const std::string young = drop("y_0100abcd.txt", "8A status", 0);
  ageAt(young, 0);
  Packets packets;
  EXPECT_EQ(0, folders.loadRequestPackets(0x0100abcd, "", packets));
  EXPECT_FALSE(pathExists(logFile));
  EXPECT_TRUE(pathExists(young));
  // A look that found nothing is not repeated within a second.
  clock.advance(999000);
  EXPECT_EQ(0, folders.loadRequestPackets(0x0100abcd, "", packets));
  EXPECT_TRUE(pathExists(young));
  // 999000 + 1000 µs is exactly one second after the empty look; by then the young file is one
  // second old and is taken.
  clock.advance(1000);
  EXPECT_EQ(1, folders.loadRequestPackets(0x0100abcd, "", packets));
  EXPECT_FALSE(pathExists(young));
}

TEST_F(RequestFoldersTest, AClockSteppedBackDoesNotHoldTheNextLook) {
  const std::string path = requestDir + "get_0100abcd.txt";
  writeWholeFile(path, "8A status");
  // The clock runs 4000 s ahead, then the file is removed, so this look is empty and starts the
  // one-second pause.
  ageAt(path, 4000);
  removeFile(path.c_str());
  Packets packets;
  EXPECT_EQ(0, folders.loadRequestPackets(0x0100abcd, "", packets));  // nothing: the pause begins
  // After stepping back an hour the clock still lies about 400 s past the rewrite, so the new file
  // is old enough. The look happens at once instead of waiting until the clock passes the earlier
  // time again.
  clock.advance(-3600LL * 1000000);
  writeWholeFile(path, "8A status");
  EXPECT_EQ(1, folders.loadRequestPackets(0x0100abcd, "", packets));
}

TEST_F(RequestFoldersTest, NeverThroughALink) {
  const std::string target = tmp.path() + "outside_0.txt";
  writeWholeFile(target, "8A reboot");
  ASSERT_EQ(0, plantLink(target.c_str(), (requestDir + "link_0.txt").c_str()));
  ageAt(target, 10);
  Packets packets;
  // link_0.txt matches the wildcard and its target is old enough, yet the link is not followed and
  // the target survives.
  EXPECT_EQ(0, folders.loadRequestPackets(0x0100abcd, "", packets));
  EXPECT_TRUE(pathExists(target));
}

// The request folder itself swapped for a link, or for a FIFO: nothing is
// read, claimed or removed through it, however old its files, and one line
// names it however often the sessions look.
TEST_F(RequestFoldersTest, ALinkOrFifoAtTheRequestFolderIsNeverEntered) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link");
    const std::string victim = tmp.path() + (fifo ? "victim_fifo/" : "victim_link/");
    makeFolder(victim);
    // These names would each be acted on in a real request folder: deleted when old, taken for
    // this id, deleted unread as .log, or read as an earlier claim.
    const std::string files[] = {"for_nobody.txt", "get_0100abcd.txt", "x_0100abcd.log", ".claim.1.2.old_0.txt"};
    for (const std::string& name : files) writeWholeFile(victim + name, "8A reboot");
    // The victim files are 4000 s old, far beyond the 120 s limit for files meant for nobody.
    ASSERT_TRUE(clock.setAfterNewestChange(victim + files[0], 4000));
    // The real request folder is moved aside, and a link or FIFO is put at its path without the
    // trailing slash.
    ASSERT_EQ(0, rename(requestDir.c_str(), (tmp.path() + "request.away").c_str()));
    if (fifo) {
      ASSERT_EQ(0, mkfifo(requestDir.substr(0, requestDir.size() - 1).c_str(), 0666));
    } else {
      ASSERT_EQ(0, plantLink(victim.c_str(), requestDir.substr(0, requestDir.size() - 1).c_str()));
    }
    CaptureLog said("requests");
    RequestFolders session;
    session.init(tmp.path().c_str(), &said);
    Packets packets;
    // The three looks are two seconds apart, past the one-second pause, so each one would look
    // again.
    for (int look = 0; look < 3; ++look) {
      EXPECT_EQ(0, session.loadRequestPackets(0x0100abcd, "AB01", packets));
      clock.advance(2000000);
    }
    EXPECT_TRUE(packets.empty());
    for (const std::string& name : files) EXPECT_EQ("8A reboot", readWholeFile(victim + name)) << name;
    // Across init and all three looks, exactly one log line names the request folder path.
    EXPECT_EQ(1, static_cast<int>(std::count_if(said.lines.begin(), said.lines.end(), [&](const std::string& l) {
                return l.find(requestDir) != std::string::npos;
              })))
        << said.all();
    // Removes the link or FIFO and moves the real folder back for the next kind.
    ASSERT_EQ(0, unlink(requestDir.substr(0, requestDir.size() - 1).c_str()));
    ASSERT_EQ(0, rename((tmp.path() + "request.away").c_str(), requestDir.c_str()));
  }
}

TEST_F(RequestFoldersTest, WriteRequest) {
  EXPECT_TRUE(folders.writeRequest("AB01", "settings.ss", 0));
  // The file is named site, '.', then the id as eight lowercase hex digits. It holds "86-/" and
  // the path with no line feed, and has mode 0666.
  const std::string path = requestDir + "AB01.00000000";
  EXPECT_EQ("86-/settings.ss", readWholeFile(path));
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777u);
  EXPECT_TRUE(std::find(log.lines.begin(), log.lines.end(),
                        "Writing request file '" + path + "', containing:'86-/settings.ss'") !=
              log.lines.end());
  EXPECT_TRUE(folders.writeRequest("AB01", "/data/x.ms", 0x0100abcd));
  // A path that already starts with '/' is not given a second one.
  EXPECT_EQ("86-/data/x.ms", readWholeFile(requestDir + "AB01.0100abcd"));

  struct Row {
    const char* why;
    const char* name;
    const char* path;
  };
  // Site names that could reach outside the folder, and paths with line breaks that would add or
  // change request lines, are refused with a FAILED log line.
  const Row refused[] = {
      {"a site that leaves the folder", "../x", "settings.ss"},
      {"a site with a slash", "a/b", "settings.ss"},
      {"an empty site", "", "settings.ss"},
      {"a line feed adds a request line", "AB02", "settings.ss\n8A reboot"},
      {"a carriage return", "AB02", "settings.ss\r"},
  };
  for (const Row& r : refused) {
    SCOPED_TRACE(r.why);
    log.lines.clear();
    EXPECT_FALSE(folders.writeRequest(r.name, r.path, 0));
    EXPECT_TRUE(log.hasPrefix("FAILED to write request file '"));
  }
  // The refused calls leave no extra file behind.
  NameList left;
  listFilesIn(tmp.path(), left, false);
  EXPECT_EQ(2u, left.size());
}

TEST_F(RequestFoldersTest, EachWildcardFileIsReadExactlyOnce) {
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) {
    writeWholeFile(requestDir + "r" + std::to_string(i) + "_0.txt", "8A n" + std::to_string(i));
  }
  // The clock is set 10 s past the first file's change, which makes all 200 wildcard files old
  // enough at once.
  ageAt(requestDir + "r0_0.txt", 10);
  std::atomic<int> total{0};
  std::vector<std::string> got[2];
  auto worker = [&](int which) {
    RequestFolders session;
    session.init(tmp.path().c_str(), nullptr);
    // A worker stops after 100000 passes or once both sessions together have taken all 200
    // packets.
    for (int pass = 0; pass < 100000 && total.load() < kFiles; ++pass) {
      Packets packets;
      // The two sessions use different ids, but every file carries the wildcard, so both compete
      // for each one.
      const int n = session.loadRequestPackets(0x01000000 + which, "", packets);
      for (const auto& pkt : packets) got[which].push_back(payloadOf(*pkt));
      total += n;
      if (n == 0) std::this_thread::yield();
    }
  };
  std::thread a(worker, 0);
  std::thread b(worker, 1);
  a.join();
  b.join();
  std::map<std::string, int> seen;
  for (const auto& list : got) {
    for (const auto& text : list) ++seen[text];
  }
  // Each of the 200 distinct texts appears exactly once across both threads, so no file was read
  // twice or lost. The empty folder below shows every file was removed.
  EXPECT_EQ(static_cast<std::size_t>(kFiles), seen.size());
  for (const auto& entry : seen) EXPECT_EQ(1, entry.second) << entry.first;
  NameList left;
  listFilesIn(requestDir, left, false);
  EXPECT_TRUE(left.empty());
}

TEST_F(RequestFoldersTest, FoldersAreOpenToEveryUser) {
  // A umask of 022 would strip group and other write bits, yet both folders come out 0777; the old
  // umask is restored right after init.
  const mode_t saved = umask(022);
  RequestFolders other;
  other.init((tmp.path() + "shared/").c_str(), &log);
  umask(saved);
  for (const char* name : {"shared/request", "shared/response"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(0, stat(tmp.file(name).c_str(), &st));
    EXPECT_EQ(0777u, st.st_mode & 0777u);
  }
}

// The request file names the hub writes are easy to guess: a link planted
// at one must not have the file it points to replaced.
TEST_F(RequestFoldersTest, WriteRequestNeverReplacesWhatALinkPointsTo) {
  const std::string victim = tmp.path() + "victim";
  writeWholeFile(victim, "precious");
  const std::string planted = requestDir + "AB01.00000000";
  ASSERT_EQ(0, plantLink(victim.c_str(), planted.c_str()));
  // writeRequest refuses the planted link at its own file name, logs that it is a link, and leaves
  // the target's content intact.
  EXPECT_FALSE(folders.writeRequest("AB01", "settings.ss", 0));
  EXPECT_EQ("precious", readWholeFile(victim));
  EXPECT_TRUE(log.has("RequestFolders.writeRequest(), " + planted + " is a link: refused"));
  EXPECT_TRUE(log.hasPrefix("FAILED to write request file '" + planted + "'"));
}

TEST_F(RequestFoldersTest, AHostileRequestFileGivesAtMost1000Packets) {
  std::string text;
  // One million "8A status" lines in a single file.
  for (int i = 0; i < 1000000; ++i) text += "8A status\n";
  drop("flood_0.txt", text, 5);
  Packets packets;
  // Only the first 1000 lines become packets.
  EXPECT_EQ(1000, folders.loadRequestPackets(0x0100abcd, "", packets));
  EXPECT_EQ(1000u, packets.size());
  // The file is read under a claimed name starting ".claim." in the same folder, so the cut
  // message names that path and the original name is gone.
  EXPECT_TRUE(log.hasPrefix("request file cut at 1000 lines: " + requestDir + ".claim."));
  EXPECT_FALSE(pathExists(requestDir + "flood_0.txt"));
}
