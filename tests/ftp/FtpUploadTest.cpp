/*
 * Tests the FTP client's folder upload against one real server child process shared by the suite,
 * and its URL parsing with no server at all. Each test writes files into temporary local folders,
 * sets a fake clock so that file ages and pauses are under its control, calls one of the client's
 * upload entry points, and then checks which local files were deleted and what the server's root
 * folder now holds. Server-side refusals and holds are set off by file names such as fail552.dat
 * or holdfinal.dat. The thread tests replace the clock's sleep with hooks that watch, or stop, the
 * upload loop at a chosen pause slice.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ftp/FtpClient.h"
#include "ftp/FtpServerSuite.h"
#include "ftp/FtpTestServers.h"
#include "shared/Clock.h"
#include "shared/PropertyFile.h"
#include "shared/files.h"
#include "support/BaseDirScope.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/waitFor.h"

namespace {

// Registering at namespace scope runs before main, so printing is switched off before the first
// test and back on after the last; the pointer itself is never read.
[[maybe_unused]] ::testing::Environment* const quietConsole =
    ::testing::AddGlobalTestEnvironment(new ftptest::QuietConsoleEnvironment);

using ftptest::binaryContent;
using ftptest::kPassword;
using ftptest::kUser;

// Newest of access, modification and status-change time: what a file's age
// is counted from.
time_t newestTime(const std::string& path) {
  // When stat fails, st stays zeroed and the result is 0.
  struct stat st{};
  stat(path.c_str(), &st);
  // The largest of the three wins: access 100, modification 102 and change 102 give 102, so a
  // clock set from this value is never earlier than any of them.
  return std::max({st.st_atime, st.st_mtime, st.st_ctime});
}

// Every test of this fixture uploads to the suite's one server and checks the result under root().
class FtpUpload : public ftptest::RealServerSuite {
 protected:
  // uploadFolder on the test server with deleteAfter.
  bool upload(FtpClient& client, const std::string& localDir, const char* remoteDir, int minAge,
              int maxFiles = 100, const char* keyword = nullptr) {
    // Passes true after maxFiles, so each file the server confirmed is deleted locally; a null
    // keyword lets every file through, as the tree test shows.
    return client.uploadFolder("127.0.0.1", kUser, kPassword, localDir.c_str(), remoteDir, minAge,
                               maxFiles, true, keyword);
  }
};

// A clock far enough ahead that every file just written is old.
std::unique_ptr<FakeClock> clockAheadBy(int seconds) {
  // The cast comes before the multiply so that large seconds do not overflow int; with 100 s, a
  // file written a moment ago is about 100 s old, well past the 15 s minimum age the tests pass.
  return std::make_unique<FakeClock>(clockNowMicros() + static_cast<int64_t>(seconds) * 1000000);
}

// A clock whose sleeps cost nothing and that calls hook after each one, on
// the sleeping thread.
class HookedClock : public FakeClock {
 public:
  using FakeClock::FakeClock;
  // Gets the requested microseconds and the 1-based number of this sleep, counted over the clock's
  // whole life.
  std::function<void(int64_t micros, int count)> hook;
  void sleepMicros(int64_t micros) override {
    // The base call comes first, so fake time has already moved on when the hook looks at it.
    FakeClock::sleepMicros(micros);
    // Incremented before the hook runs, so the first sleep reports count 1.
    ++_count;
    if (hook) hook(micros, _count);
  }

 private:
  int _count = 0;
};

// Fake time whose sleeps each cost one real millisecond: the upload loop
// pauses its whole period in slices without waiting real seconds, and
// without spinning either.
class BriefClock : public FakeClock {
 public:
  using FakeClock::FakeClock;
  // Fake time moves by the full request while the real thread only yields for 1 ms, so a 1 s pause
  // of ten 100 ms slices costs about 10 ms of real time.
  void sleepMicros(int64_t micros) override {
    FakeClock::sleepMicros(micros);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// One pass must copy a nested tree byte for byte and delete exactly what it sent, leaving hidden
// folders and symbolic links in place and their targets untouched.
TEST_F(FtpUpload, ATreeIsMirroredByteIdenticallyAndWhatWasSentIsDeleted) {
  TempDir local;
  TempDir outside;
  // Every byte value plus mixed CR/LF runs, so any text-mode rewrite or cut shows up as a
  // mismatch.
  local.write("top.bin", binaryContent(70000, 1));
  local.write("sub/b.txt", "line one\r\nline two\n");
  local.write("sub/deeper/c.bin", binaryContent(1234, 3));
  local.write(".hidden/x.txt", "not walked");
  outside.write("target.txt", "reached only through links");
  outside.write("dir/inner.txt", "reached only through links");
  // One link points at a file and one at a folder outside the tree; neither may be followed, sent
  // or deleted through.
  ASSERT_EQ(0, plantLink(outside.file("target.txt").c_str(), local.file("link.txt").c_str()));
  ASSERT_EQ(0, plantLink(outside.file("dir").c_str(), local.file("linkdir").c_str()));
  const auto clock = clockAheadBy(100);

  FtpClient client(port());  // a direct call: no loop is running
  // The remote "/tree" ends up as tree/ under the server's root; the minimum age is 15 s.
  ASSERT_TRUE(upload(client, local.path(), "/tree", 15)) << client.state();

  EXPECT_EQ(binaryContent(70000, 1), root().read("tree/top.bin"));
  EXPECT_EQ("line one\r\nline two\n", root().read("tree/sub/b.txt"));
  EXPECT_EQ(binaryContent(1234, 3), root().read("tree/sub/deeper/c.bin"));
  for (const char* gone : {"top.bin", "sub/b.txt", "sub/deeper/c.bin"}) {
    EXPECT_FALSE(local.exists(gone)) << gone;
  }
  for (const char* kept : {".hidden/x.txt", "link.txt", "linkdir"}) {
    EXPECT_TRUE(local.exists(kept)) << kept;
  }
  EXPECT_TRUE(outside.exists("target.txt"));
  EXPECT_TRUE(outside.exists("dir/inner.txt"));
  for (const char* absent : {"tree/link.txt", "tree/linkdir", "tree/.hidden"}) {
    EXPECT_FALSE(root().exists(absent)) << absent;
  }
}

// Decides whether the age limit is strict, one row per boundary case.
TEST_F(FtpUpload, OnlyFilesOlderThanTheMinimumAgeAreSent) {
  struct Row {
    const char* why;
    int age;
    bool sent;
  };
  const Row rows[] = {
      {"younger", 10, false},
      {"exactly the minimum age is still too young", 15, false},
      {"one second older", 16, true},
      {"older", 20, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir local;
    local.write("f.dat", "data");
    // The clock sits age and a half seconds after the newest file time: for age 15 that is 15.5 s,
    // and the row expects the file to stay, so a file exactly at the minimum counts as too young
    // and 16 is the first age that is sent.
    FakeClock clock((static_cast<int64_t>(newestTime(local.file("f.dat"))) + r.age) * 1000000 + 500000);
    FtpClient client(port());
    EXPECT_TRUE(upload(client, local.path(), "/age", 15)) << client.state();
    // The file is expected to remain exactly when it was not sent.
    EXPECT_EQ(!r.sent, local.exists("f.dat"));
    if (!r.sent) {
      // When nothing qualifies, the state holds exactly this message.
      EXPECT_EQ("No files in " + local.path(), std::string(client.state()));
    }
  }
}

// A cap of 2 over five files leaves 3, then 1, then 0; the third pass sends only the one file
// left.
TEST_F(FtpUpload, MaxFilesAndTheKeywordChooseWhatAPassSends) {
  const auto clock = clockAheadBy(100);
  TempDir local;
  for (int i = 0; i < 5; ++i) local.write("f" + std::to_string(i) + ".dat", "x");
  FtpClient client(port());
  const int leftAfterPass[] = {3, 1, 0};
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass + 1));
    EXPECT_TRUE(upload(client, local.path(), "/cap", 15, 2)) << client.state();
    int left = 0;
    for (int i = 0; i < 5; ++i) left += local.exists("f" + std::to_string(i) + ".dat") ? 1 : 0;
    EXPECT_EQ(leftAfterPass[pass], left);
  }

  TempDir picked;
  picked.write("a.ms", "a");
  picked.write("b.txt", "b");
  picked.write("c.ms", "c");
  // Only the two ".ms" files go; b.txt stays locally and never reaches the server.
  EXPECT_TRUE(upload(client, picked.path(), "/kw", 15, 100, ".ms")) << client.state();
  EXPECT_FALSE(picked.exists("a.ms"));
  EXPECT_FALSE(picked.exists("c.ms"));
  EXPECT_TRUE(picked.exists("b.txt"));
  EXPECT_FALSE(root().exists("kw/b.txt"));
}

// 63 characters is the longest name expected to be sent; 64 characters and names holding CR or LF
// stay locally and are reported.
TEST_F(FtpUpload, NamesThatCannotBeSentStayAndAreReported) {
  const auto clock = clockAheadBy(100);
  TempDir local;
  const std::string fits(63, 'n');
  const std::string tooLong(64, 'n');
  local.write(fits, "63");
  local.write(tooLong, "64");
  local.write("bad\nname", "line break");
  local.write("bad\rname", "carriage return");
  FtpClient client(port());
  // Collects the client's printed lines during the call so the report text can be searched.
  PrintCapture capture(1);
  const bool ok = upload(client, local.path(), "/names", 15);
  const std::string printed = capture.text();
  EXPECT_TRUE(ok) << client.state();
  EXPECT_FALSE(local.exists(fits));
  EXPECT_EQ("63", root().read("names/" + fits));
  for (const std::string& kept : {tooLong, std::string("bad\nname"), std::string("bad\rname")}) {
    EXPECT_TRUE(local.exists(kept));
  }
  EXPECT_NE(std::string::npos, printed.find("LONG name for FTP: [" + tooLong + "]\n"));
  // The printed report must never reveal the password.
  EXPECT_EQ(std::string::npos, printed.find(kPassword));
  // Only the one good file reached the server.
  EXPECT_FALSE(root().exists("names/bad"));
  // A "bad" or "name" entry on the server would mean a name had been split at its line break.
  EXPECT_FALSE(root().exists("names/name"));
  EXPECT_FALSE(root().exists("names/" + tooLong));

  // However long the name, it is reported as too long: also when the folder
  // and the name together would not fit a path.
  ASSERT_LT(local.path().size(), 120u);
  // The folder is padded with 'd' to exactly 120 characters: a 30-character local path gets 90 of
  // them, and the 200-character name then takes the full path past 320 characters.
  const std::string deep = local.path() + std::string(120 - local.path().size(), 'd');
  const std::string huge(200, 'v');
  writeWholeFile(deep + "/" + huge, "200");
  PrintCapture deepCapture(1);
  const bool deepOk = upload(client, deep, "/names2", 15);
  const std::string deepPrinted = deepCapture.text();
  EXPECT_TRUE(deepOk) << client.state();
  EXPECT_NE(std::string::npos, deepPrinted.find("LONG name for FTP: [" + huge + "]\n")) << deepPrinted;
  // The oversized file is still there afterwards.
  EXPECT_TRUE(isRegularFile((deep + "/" + huge).c_str()));
}

// Named files make the server refuse with 552 or 451 or close the data connection early; each pass
// returns false, keeps those three, and still sends good.dat.
TEST_F(FtpUpload, FilesTheServerDidNotConfirmStayForTheNextPass) {
  const auto clock = clockAheadBy(100);
  TempDir local;
  local.write("fail552.dat", binaryContent(3000, 5));
  local.write("fail451.dat", binaryContent(3000, 6));
  // 300000 bytes, so the early close lands while the client is still writing.
  local.write("closeearly.dat", binaryContent(300000, 7));
  local.write("good.dat", binaryContent(3000, 8));
  ftptest::DefaultSigpipe sigpipe;  // an early close must not end the process
  FtpClient client(port());
  // A second pass shows the kept files are tried again and are still kept.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass + 1));
    EXPECT_FALSE(upload(client, local.path(), "/keep", 15));
    for (const char* kept : {"fail552.dat", "fail451.dat", "closeearly.dat"}) {
      EXPECT_TRUE(local.exists(kept)) << kept;
    }
    EXPECT_FALSE(local.exists("good.dat"));
  }
  EXPECT_EQ(binaryContent(3000, 8), root().read("keep/good.dat"));
}

// A file changed while it is sent, grown or rewritten at the same size,
// is not on the server as it is now: after the 226 it stays for the next
// pass, which sends it whole and deletes it.
TEST_F(FtpUpload, AFileChangedDuringItsUploadStays) {
  const auto clock = clockAheadBy(100);
  const std::string sent = binaryContent(3000, 9);
  struct Row {
    const char* why;
    const char* remoteDir;
    std::string changed;
  };
  const Row rows[] = {
      {"grown", "/grow", sent + "appended"},
      {"rewritten at the same size", "/rewrite", binaryContent(3000, 10)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir local;
    local.write("holdfinal.dat", sent);
    // Skipping the leading '/' turns "/grow" into "grow/holdfinal.dat", relative to the server
    // root.
    const std::string remote = std::string(r.remoteDir + 1) + "/holdfinal.dat";
    const time_t before = fileMtime(local.file("holdfinal.dat").c_str());
    FtpClient client(port());
    bool first = false;
    // Runs on its own thread because the server holds back its final reply for this name until a
    // release file appears.
    std::thread uploader([&] { first = upload(client, local.path(), r.remoteDir, 15); });
    // The .held marker tells the test that the bytes are sent and the reply is still pending.
    const bool held = waitFor([&] { return root().exists(remote + ".held"); }, 10);
    if (held) {
      // The whole file went; the server has not confirmed it yet. A rewrite
      // in the same clock tick would keep the old time: set a later one.
      local.write("holdfinal.dat", r.changed);
      // Moves the time two seconds past the original so the change is seen even when the rewrite
      // falls in the same second.
      EXPECT_TRUE(setFileTime(local.file("holdfinal.dat").c_str(), before + 2));
    }
    // Written whether or not the hold was seen, so the uploader always ends; the assertion comes
    // only after join, because returning early would destroy a joinable thread and terminate the
    // process.
    root().write(remote + ".release", "");
    uploader.join();
    ASSERT_TRUE(held);
    // The first pass still reports success: the file reached the server, and only its deletion was
    // held back.
    EXPECT_TRUE(first);
    EXPECT_EQ(r.changed, local.read("holdfinal.dat"));
    // The server keeps the content as it was sent, not the change.
    EXPECT_EQ(sent, root().read(remote));

    EXPECT_TRUE(upload(client, local.path(), r.remoteDir, 15));  // released at once this time
    EXPECT_FALSE(local.exists("holdfinal.dat"));
    EXPECT_EQ(r.changed, root().read(remote));
  }
}

TEST_F(FtpUpload, FailuresBeforeAnyTransferKeepEveryFile) {
  const auto clock = clockAheadBy(100);
  TempDir local;
  local.write("f.dat", "x");
  FtpClient client(port());

  // A wrong password must leave the file in place with a state starting "Login Failed".
  EXPECT_FALSE(client.uploadFolder("127.0.0.1", kUser, "wrong", local.path().c_str(), "/x", 15,
                                   100, true, nullptr));
  EXPECT_TRUE(std::string(client.state()).find("Login Failed") == 0) << client.state();
  EXPECT_TRUE(local.exists("f.dat"));

  // A sibling path that was never created.
  const std::string missing = local.path() + "none";
  EXPECT_FALSE(upload(client, missing, "/x", 15));
  EXPECT_EQ("Directory \"" + missing + "\" does not exist", std::string(client.state()));

  FtpClient nowhere(1);  // nothing listens on port 1
  EXPECT_FALSE(nowhere.uploadFolder("127.0.0.1", kUser, kPassword, local.path().c_str(), "/x", 15,
                                    100, true, nullptr));
  EXPECT_TRUE(local.exists("f.dat"));
}

// A folder text is never cut: the file that is sent is the file deleted.
TEST_F(FtpUpload, FoldersBeyond127CharactersAreRefusedNotCut) {
  const auto clock = clockAheadBy(100);
  TempDir local;
  const std::string base = local.path() + "d";  // no trailing '/'
  ASSERT_LT(base.size(), 120u);
  // The base is padded to exactly 127 characters; a 40-character base gets 87 'x'.
  const std::string fits = base + std::string(127 - base.size(), 'x');
  const std::string tooLong = fits + "y";  // its first 127 characters name the folder above
  writeWholeFile(fits + "/f.dat", "in the folder of 127 characters");
  writeWholeFile(tooLong + "/f.dat", "in the folder of 128 characters");
  writeWholeFile(tooLong + "/g.dat", "only here");
  FtpClient client(port());

  // If the 128-character folder were cut to 127, the client would send and delete fits/f.dat, so
  // both folders must come out untouched.
  EXPECT_FALSE(upload(client, tooLong, "/long", 15));
  EXPECT_EQ("in the folder of 128 characters", readWholeFile(tooLong + "/f.dat"));
  EXPECT_EQ("in the folder of 127 characters", readWholeFile(fits + "/f.dat"));
  EXPECT_FALSE(root().exists("long"));

  EXPECT_TRUE(upload(client, fits, "/long", 15)) << client.state();
  EXPECT_EQ("in the folder of 127 characters", root().read("long/f.dat"));
  // g.dat exists only in the 128-character folder, so its absence shows that folder was never
  // read.
  EXPECT_FALSE(root().exists("long/g.dat"));

  // Walking down from the parent, the deep folder is refused the same way.
  writeWholeFile(fits + "/f.dat", "again");
  // The pass fails as a whole because of the deep folder, and neither of that folder's files is
  // deleted.
  EXPECT_FALSE(upload(client, local.path(), "/tree2", 15));
  EXPECT_TRUE(isRegularFile((tooLong + "/f.dat").c_str()));
  EXPECT_TRUE(isRegularFile((tooLong + "/g.dat").c_str()));
}

// ---- the upload thread (real time) ----

TEST_F(FtpUpload, TheThreadUploadsEachPeriodUntilStopped) {
  // Starts at the real now; every slice moves fake time on, so files written after start grow old
  // without real waiting.
  BriefClock clock(clockNowMicros());
  TempDir local;
  FtpClient client(port());
  ASSERT_TRUE(client.start("127.0.0.1", kUser, kPassword, local.path().c_str(), "/loop", 1, -1,
                           100, nullptr));
  EXPECT_TRUE(client.isThreadActive());
  // A second start while the thread runs is refused, and "/other" is never created.
  EXPECT_FALSE(client.start("127.0.0.1", kUser, kPassword, local.path().c_str(), "/other", 1, -1,
                            100, nullptr));
  local.write("one.dat", "1");
  EXPECT_TRUE(waitFor([&] { return root().read("loop/one.dat") == "1" && !local.exists("one.dat"); }, 20));
  local.write("two.dat", "2");
  EXPECT_TRUE(waitFor([&] { return root().read("loop/two.dat") == "2" && !local.exists("two.dat"); }, 20));
  client.stop();
  EXPECT_TRUE(waitFor([&] { return !client.isThreadActive(); }, 5));
  EXPECT_FALSE(client.isRunning());
  EXPECT_FALSE(root().exists("other"));
  // Every pause went through the clock, in 100 ms slices.
  const std::vector<int64_t> sleeps = clock.sleeps();
  EXPECT_FALSE(sleeps.empty());
  // Every sleep is exactly 100000 µs, one slice.
  EXPECT_EQ(sleeps.size(), static_cast<std::size_t>(std::count(sleeps.begin(), sleeps.end(), 100000)));
}

// stop() and the destructor end even the longest pause at once: not one
// slice of it is slept after they came, and no pass follows.
TEST_F(FtpUpload, StopAndDestructionEndTheLongestPauseAtOnce) {
  struct Row {
    const char* why;
    int period;
    bool byDestruction;
  };
  const Row rows[] = {
      {"stop in a pause of INT_MAX seconds", INT_MAX, false},
      {"destruction in a pause of 2147 s", 2147, true},
  };
  // The hook holds the loop thread inside this slice until the client stops running, so the stop
  // always arrives mid-pause.
  constexpr int kSliceOfTheStop = 5;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir local;
    local.write("stay.dat", "a pass would send it");
    // 100 s ahead, so stay.dat is old enough that any pass would send it; its survival shows no
    // pass ran.
    HookedClock clock(clockNowMicros() + 100LL * 1000000);
    auto client = std::make_unique<FtpClient>(port());
    // The hook reads through this pointer because the destruction row resets the unique_ptr on the
    // test thread while the hook is still waiting.
    FtpClient* const raw = client.get();  // alive until its thread is joined
    std::atomic<bool> inPause{false};
    std::atomic<int> slicesAfterStop{0};
    clock.hook = [&](int64_t, int count) {
      if (count == kSliceOfTheStop) {
        inPause.store(true);
        // Returns once stop or destruction has cleared isRunning.
        waitFor([&] { return !raw->isRunning(); }, 20);
      } else if (count > kSliceOfTheStop) {
        // Any later slice means the pause went on after the stop.
        slicesAfterStop.fetch_add(1);
      }
    };
    ASSERT_TRUE(client->start("127.0.0.1", kUser, kPassword, local.path().c_str(), "/p", r.period,
                              -1, 100, nullptr));
    EXPECT_TRUE(waitFor([&] { return inPause.load(); }, 20));
    if (r.byDestruction) {
      client.reset();  // stops and joins
    } else {
      client->stop();
      EXPECT_TRUE(waitFor([&] { return !client->isThreadActive(); }, 20));
    }
    // Not one slice after the fifth, whichever way the loop was ended.
    EXPECT_EQ(0, slicesAfterStop.load());
    EXPECT_TRUE(local.exists("stay.dat"));
    EXPECT_FALSE(root().exists("p"));
  }
}

TEST_F(FtpUpload, AStopRightAfterStartIsNeverLost) {
  TempDir local;
  local.write("stay.dat", "x");
  FtpClient client(port());
  // Twenty rounds widen the chance that a stop arrives before the new thread has even begun.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client.start("127.0.0.1", kUser, kPassword, local.path().c_str(), "/race", 1, -1,
                             100, nullptr));
    client.stop();
    ASSERT_TRUE(waitFor([&] { return !client.isThreadActive(); }, 5));
  }
  EXPECT_TRUE(local.exists("stay.dat"));
  // No pass ran in any round: the file stays and "/race" is never created.
  EXPECT_FALSE(root().exists("race"));
}

TEST_F(FtpUpload, ThePeriodIsClampedAndPausedInSlices) {
  struct Row {
    const char* why;
    int period;
    int slices;  // of 100 ms in one pause
  };
  // Zero and negative periods become 1 s, ten slices; INT_MAX becomes 21470 slices, 2147 s, the
  // most whole seconds whose microseconds, 2147000000, stay below 2147483647.
  const Row rows[] = {
      {"zero would busy-loop", 0, 10},
      {"negative", -5, 10},
      {"three seconds", 3, 30},
      {"beyond the microsecond range", INT_MAX, 21470},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    TempDir local;
    local.write("f.dat", "x");
    HookedClock clock(clockNowMicros() + 100LL * 1000000);
    FtpClient client(port());
    bool wrongSleep = false;
    bool earlyPass = false;
    bool passDone = false;
    // Every sleep must be one slice; the file must still exist in the last slice of the first
    // pause and be gone by the first slice of the next, where the hook stops the loop.
    clock.hook = [&](int64_t micros, int count) {
      if (micros != 100000) wrongSleep = true;
      if (count == r.slices) earlyPass = !local.exists("f.dat");
      if (count == r.slices + 1) {
        passDone = !local.exists("f.dat");
        client.stop();
      }
    };
    // Runs on this thread and returns only after the hook's stop; the 21470-slice row costs no
    // real time because these sleeps are free.
    EXPECT_TRUE(client.periodicUpload("127.0.0.1", kUser, kPassword, local.path().c_str(), "/clamp",
                                      r.period, 15, 100, nullptr));
    EXPECT_FALSE(wrongSleep);
    EXPECT_FALSE(earlyPass) << "a pass before the whole pause";
    EXPECT_TRUE(passDone) << "no pass after the pause";
  }
}

TEST_F(FtpUpload, StartFromProperties) {
  BriefClock clock(clockNowMicros());  // the started row's 1 s pause
  TempDir base;
  BaseDirScope baseScope(base.path());  // put back also when an assertion ends the test
  using Keys = std::map<std::string, std::string>;
  struct Row {
    const char* why;
    std::string text;
    bool started;
    Keys stored;  // held afterwards, so that a save writes them out
  };
  // The values expected to be stored after any load that did not set them.
  const Keys defaults = {{"ftpenabled", "0"}, {"ftpaddress", "localhost"}, {"ftppath", "/"},
                         {"ftpsleep", "10"}, {"ftpwait", "15"}};
  Keys offWithAddress = defaults;
  offWithAddress["ftpaddress"] = "127.0.0.1";
  const Row rows[] = {
      {"no ftp keys", "print=0\n", false, defaults},
      {"switched off", "ftpenabled=0\nftpaddress=127.0.0.1\n", false, offWithAddress},
      {"switched on, pause 0 taken as 1 s",
       std::string("ftpenabled=1\nftpaddress=127.0.0.1\nftpuser=") + kUser + "\nftppassword=" +
           kPassword + "\nftppath=/props\nftpsleep=0\nftpwait=-1\n",
       true, {{"ftppath", "/props"}, {"ftpsleep", "0"}, {"ftpwait", "-1"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // Rewritten for every row because the started row uploads it and deletes it.
    base.write("ftp/p.dat", "from the properties");
    base.write("settings/quarnelhub.props", r.text);
    PropertyFile props;
    ASSERT_TRUE(props.load(base.file("settings/quarnelhub.props")));
    FtpClient client(port());
    // Only the row that switches FTP on starts the thread; the others return false with no thread.
    EXPECT_EQ(r.started, startFtpFromProps(client, props));
    EXPECT_EQ(r.started, client.isThreadActive());
    const Keys held = props.snapshot();
    for (const auto& [key, value] : r.stored) {
      const auto found = held.find(key);
      EXPECT_TRUE(found != held.end() && found->second == value) << key;
    }
    // Empty defaults are not stored: a save writes no blank credentials.
    if (!r.started) {
      EXPECT_EQ(0u, held.count("ftpuser") + held.count("ftppassword"));
    }
    if (r.started) {
      // The started row's 1 s pause ends within fake time, then p.dat leaves the local folder.
      EXPECT_TRUE(waitFor([&] { return !base.exists("ftp/p.dat"); }, 20));
      EXPECT_EQ("from the properties", root().read("props/p.dat"));
    }
  }
}

// ---- URLs ----

TEST(FtpUrlText, PartsOfAUrl) {
  struct Row {
    const char* url;
    bool ok;
    const char* host;
    const char* user;
    const char* password;
    const char* remoteDir;
  };
  const std::string host63(63, 'h');
  const std::string user31(31, 'u');
  const std::string longHost = "ftp://u:p@" + std::string(64, 'h') + "/x";
  const std::string longUser = "ftp://" + std::string(32, 'u') + ":p@h/x";
  const std::string okHost = "ftp://u:p@" + host63 + "/x";
  const std::string okUser = "ftp://" + user31 + ":p@h/x";
  // The password is split at the first colon and may be empty; a trailing '/' is dropped; hosts up
  // to 63 and users up to 31 characters pass, and one more fails.
  const Row rows[] = {
      {"ftp://user:pw@127.0.0.1/data/", true, "127.0.0.1", "user", "pw", "/data"},
      {"ftp://user:pw@host/a/b", true, "host", "user", "pw", "/a/b"},
      {"ftp://user:pw@host", true, "host", "user", "pw", ""},
      {"ftp://user:pw@host/", true, "host", "user", "pw", ""},
      {"ftp://user:p:w@host/x", true, "host", "user", "p:w", "/x"},
      {"ftp://user:@host/x", true, "host", "user", "", "/x"},
      {okHost.c_str(), true, host63.c_str(), "u", "p", "/x"},
      {okUser.c_str(), true, "h", user31.c_str(), "p", "/x"},
      {"ftp://userpw@host/x", false, "", "", "", ""},
      {"ftp://user:pw@/x", false, "", "", "", ""},
      {"ftp://user:pw/host/x", false, "", "", "", ""},
      {"ftp://", false, "", "", "", ""},
      {"ftp:", false, "", "", "", ""},
      {longHost.c_str(), false, "", "", "", ""},
      {longUser.c_str(), false, "", "", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    FtpUrl parts;
    EXPECT_EQ(r.ok, parseFtpUrl(r.url, &parts));
    // Fields of a failed parse are not checked.
    if (!r.ok) continue;
    EXPECT_STREQ(r.host, parts.host);
    EXPECT_STREQ(r.user, parts.user);
    EXPECT_STREQ(r.password, parts.password);
    EXPECT_STREQ(r.remoteDir, parts.remoteDir);
  }
}

TEST(FtpUrlText, IsFtpUrl) {
  struct Row {
    const char* text;
    bool ftp;
  };
  const Row rows[] = {
      {"ftp://u:p@h/x", true},
      {"ftp://a@b", true},
      {"ftp://nobody", false},
      {"http://u:p@h/x", false},
      {"FTP://u:p@h/x", false},
      {"", false},
      {nullptr, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text == nullptr ? "null" : r.text);
    EXPECT_EQ(r.ftp, isFtpUrl(r.text));
  }
}

// A URL's path names the remote folder; without one the tree goes to the
// top folder of the login, where a subfolder of one character is still made.
TEST_F(FtpUpload, AUrlUploadsToItsPathOrTheTopFolder) {
  const auto clock = clockAheadBy(100);
  struct Row {
    const char* tail;    // after the host
    const char* remote;  // where the tree lands, under the server's root
    const char* top;     // file name in the local folder
    const char* folder;  // one-character subfolder
    bool checked;        // through uploadUrlChecked
  };
  // With no path, or only "/", the tree goes to the login's top folder, so files land right under
  // the server root.
  const Row rows[] = {
      {"", "", "top1.dat", "j", false},
      {"/", "", "top2.dat", "k", false},
      {"/data/", "data/", "u.dat", "d", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("tail [") + r.tail + "]");
    TempDir local;
    local.write(r.top, "top");
    local.write(std::string(r.folder) + "/in.dat", "inner");
    FtpClient client(port());
    const std::string url = std::string("ftp://") + kUser + ":" + kPassword + "@127.0.0.1" + r.tail;
    // The last row goes through uploadUrlChecked, the others through uploadUrl.
    const bool sent = r.checked ? client.uploadUrlChecked(url.c_str(), local.path().c_str(), 100, true)
                                : client.uploadUrl(url.c_str(), local.path().c_str(), 100, true);
    EXPECT_TRUE(sent) << client.state();
    EXPECT_EQ("top", root().read(std::string(r.remote) + r.top));
    EXPECT_EQ("inner", root().read(std::string(r.remote) + r.folder + "/in.dat"));
    EXPECT_FALSE(local.exists(r.top));
    EXPECT_FALSE(local.exists(std::string(r.folder) + "/in.dat"));
    // The state after a URL upload never contains the password.
    EXPECT_EQ(std::string::npos, std::string(client.state()).find(kPassword));
  }
}

TEST_F(FtpUpload, AnUnusableUrlSendsNothing) {
  const auto clock = clockAheadBy(100);
  TempDir local;
  local.write("u.dat", "by url");
  FtpClient client(port());
  const std::string noColon = std::string("ftp://") + kUser + "@127.0.0.1/refused/";
  // A URL without a colon before '@' is refused by uploadUrl.
  EXPECT_FALSE(client.uploadUrl(noColon.c_str(), local.path().c_str(), 100, true));
  // A scheme other than ftp is refused by uploadUrlChecked, and nothing is sent or deleted.
  EXPECT_FALSE(client.uploadUrlChecked("http://u:p@127.0.0.1/refused/", local.path().c_str(), 100, true));
  EXPECT_TRUE(local.exists("u.dat"));
  EXPECT_FALSE(root().exists("refused"));
}

}  // namespace
