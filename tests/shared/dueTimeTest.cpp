#include "shared/dueTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "archive/PacketArchive.h"
#include "link/Flash.h"
#include "link/MorvathPacket.h"
#include "link/Upload.h"
#include "naming/ArchiveFile.h"
#include "products/Histogram.h"
#include "products/SsTimer.h"
#include "products/Trigger.h"
#include "server/HubGlobalsGuard.h"
#include "server/QhProps.h"
#include "server/SeisServerState.h"
#include "shared/Clock.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"

namespace {

constexpr const char* kId = "AB01.01000001";
constexpr int64_t kSecond = 1000000;
constexpr int64_t kHour = 3600 * kSecond;
constexpr int64_t kStep = 10000;  // the fake clock moves 10 ms between two turns

// One owner of a wait, built so that it has just acted: its next turn is one
// interval away.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual bool turn() = 0;  // true when the owner acts now
};

// The command queue has sent one command; the next one waits for the pacing.
class CommandQueue : public Waiter {
 public:
  CommandQueue() {
    _queue.addText("status");
    _queue.addText("gain");
    EXPECT_TRUE(turn());
  }
  bool turn() override { return _queue.nextPacket(kId, ++_seq) != nullptr; }

 private:
  Upload _queue;
  uint8_t _seq = 0;
};

// The settings poll has asked for its first key.
class SettingsPoll : public Waiter {
 public:
  explicit SettingsPoll(FakeClock& clock) {
    _timer.setEnabled(true);
    clock.advance((SsTimer::kFirstDelay + 1) * kSecond);
    EXPECT_TRUE(turn());
  }
  bool turn() override { return _timer.nextRequestPacket() != nullptr; }

 private:
  SsTimer _timer;
};

// The firmware sender has sent the first packet of a run and has no answer.
class FirmwarePacing : public Waiter {
 public:
  FirmwarePacing(FakeClock& clock, const std::string& folder) {
    const std::string image = folder + kId + "/Morvath.bin";
    makeDirs((folder + kId + "/").c_str(), true);
    writeWholeFile(image, std::string(Flash::kMinImageBytes, 'f'));
    EXPECT_TRUE(clock.setAfterNewestChange(image, Flash::kMinImageAge));
    _flash.setDirectory(kId);
    _flash.setEnabled(true);
    EXPECT_TRUE(turn());
  }
  bool turn() override { return _flash.nextPacket(++_seq) != nullptr; }

 private:
  Flash _flash;
  uint8_t _seq = 0;
};

// The day-file schedule has just handed out a request time.
class DayFileRequests : public Waiter {
 public:
  explicit DayFileRequests(FakeClock& clock) {
    QhProps props;  // no file: every key at its default, 15 minutes
    _histogram.configure(props);
    clock.setSeconds(_histogram.getNextDue() + 1);
    EXPECT_TRUE(turn());
  }
  bool turn() override { return _histogram.isDue() != 0; }

 private:
  Histogram _histogram;
};

// A new session: its last gap check is now.
class GapCheck : public Waiter {
 public:
  bool turn() override { return _session.gapCheckDue(clockNowSeconds()); }

 private:
  SeisServerState _session;
};

// The trigger interval has just accepted a threshold trigger: the next one
// is accepted after the minimum interval.
class TriggerInterval : public Waiter {
 public:
  explicit TriggerInterval(const std::string& folder) {
    _trigger.init((folder + "trig/%S/%Y-%M-%D %H%m %s %S").c_str(), "", "", nullptr, nullptr);
    _trigger.setMinInterval(10);
    EXPECT_TRUE(turn());
  }
  bool turn() override {
    TriggerRecord record;
    record.seconds = toEpoch2000(clockNowSeconds());
    record.type = 3;  // HIGH LEVEL TRIGGER
    uint8_t bytes[kTriggerRecordSize];
    encodeTriggerRecord(record, bytes);
    MorvathPacket packet;
    packet.setData(kPacketTrigger, 0x01000001, 0, 0, bytes, kTriggerRecordSize);
    return _trigger.processTrigger(packet, "XX", "AB01", "00", "HHZ", 0x01000001);
  }

 private:
  Trigger _trigger;
};

// A trigger was just accepted: the minutes are not finished while it is
// younger than the trigger hold.
class TriggerHold : public Waiter {
 public:
  TriggerHold() { _trigger.setLastTrigTime(clockNowSeconds()); }
  bool turn() override { return !_trigger.triggeredWithin(PacketArchive::kTriggerHoldSeconds); }

 private:
  Trigger _trigger;
};

// A tracked archive path has just moved to the next minute: the previous
// minute is due after the hold-off.
class PathHoldOff : public Waiter {
 public:
  explicit PathHoldOff(const std::string& folder) {
    _archive.setTemplate((folder + "archive/%S/%Y%M%D_%H%m").c_str());
    char path[ArchiveFile::kPathSize];
    const time_t now = clockNowSeconds();
    _archive.getPathAtTime(path, sizeof path, "XX", "AB01", 1, now - 60, 0, ".ms", true);
    _archive.getPathAtTime(path, sizeof path, "XX", "AB01", 1, now, 0, ".ms", true);
  }
  bool turn() override { return _archive.previousDue(); }

 private:
  ArchiveFile _archive;
};

class ClockStepTest : public ::testing::Test {
 protected:
  ClockStepTest() { formatCut(uploadDir, sizeof uploadDir, "%supload/", tmp.path().c_str()); }

  TempDir tmp;
  HubGlobalsGuard globals{tmp.path()};
  QuietConsole quiet;
};

}  // namespace

// A step of the wall clock must not hold any wait back for the length of
// the step: a due time further ahead than its owner ever sets, or a last
// time in the future, counts as due.
TEST_F(ClockStepTest, EveryWaitResumesWithinOneIntervalAfterAnHourBackOrAhead) {
  struct Row {
    const char* owner;
    int64_t interval;  // microseconds
    std::function<std::unique_ptr<Waiter>(FakeClock&)> make;
  };
  const std::string folder = tmp.path() + "upload/";
  const Row rows[] = {
      {"command queue", 200 * 1000, [](FakeClock&) { return std::make_unique<CommandQueue>(); }},
      {"settings poll", SsTimer::kStepSeconds * kSecond,
       [](FakeClock& c) { return std::make_unique<SettingsPoll>(c); }},
      {"firmware pacing", 5000 * 1000,
       [&folder](FakeClock& c) { return std::make_unique<FirmwarePacing>(c, folder); }},
      {"day-file requests", 900 * kSecond, [](FakeClock& c) { return std::make_unique<DayFileRequests>(c); }},
      {"gap check", kSecond, [](FakeClock&) { return std::make_unique<GapCheck>(); }},
      {"trigger interval", 10 * kSecond,
       [&folder](FakeClock&) { return std::make_unique<TriggerInterval>(folder); }},
      {"trigger hold of the minutes", PacketArchive::kTriggerHoldSeconds * kSecond,
       [](FakeClock&) { return std::make_unique<TriggerHold>(); }},
      {"archive path hold-off", (ArchiveFile::kHoldOffSeconds + 1) * kSecond,
       [&folder](FakeClock&) { return std::make_unique<PathHoldOff>(folder); }},
  };
  for (const Row& r : rows) {
    for (int64_t step : {-kHour, kHour}) {
      SCOPED_TRACE(std::string(r.owner) + (step < 0 ? ", an hour back" : ", an hour ahead"));
      FakeClock clock;
      std::unique_ptr<Waiter> waiter = r.make(clock);
      EXPECT_FALSE(waiter->turn()) << "acts again before its interval";

      clock.step(step);
      int64_t waited = 0;
      while (!waiter->turn() && waited <= r.interval) {
        clock.advance(kStep);
        waited += kStep;
      }
      EXPECT_LE(waited, r.interval);
    }
  }
}
