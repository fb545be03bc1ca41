#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "link/MorvathPacket.h"
#include "products/SsTimer.h"
#include "products/settingsKeys.h"
#include "shared/Log.h"
#include "support/BaseDirScope.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/linkFrames.h"
#include "support/utcTm.h"

namespace {

// What the recorder is asked for each table entry.
std::string requestFor(const char* key) {
  return key[0] == '?' ? std::string(key + 1) : "? \"" + std::string(key) + "\"";
}

// The texts of the packets a timer gives at this very second (the catch-up
// burst), stopping at the first turn without a packet.
std::vector<std::string> burst(SsTimer& timer) {
  std::vector<std::string> texts;
  while (auto p = timer.nextRequestPacket()) texts.push_back(payloadOf(*p));
  return texts;
}

class SsTimerTest : public ::testing::Test {
 protected:
  // A fresh enabled timer made at start; the clock then stands at start.
  std::unique_ptr<SsTimer> timerMadeAt(time_t start) {
    clock.setSeconds(start);
    auto timer = std::make_unique<SsTimer>();
    timer->setEnabled(true);
    return timer;
  }

  // Made long before end, it catches up on its first sweep at end, and the
  // end marker's turn falls at end too.
  std::unique_ptr<SsTimer> timerEndingSweepAt(time_t end) {
    auto timer = timerMadeAt(end - 2000);
    clock.setSeconds(end);
    EXPECT_EQ(kSettingsKeyCount - 1, static_cast<int>(burst(*timer).size()));
    EXPECT_TRUE(timer->takeSweepDone());
    return timer;
  }

  FakeClock clock;
};

}  // namespace

TEST(SettingsKeys, Table) {
  EXPECT_STREQ("", settingsKeys[kSettingsKeyCount - 1]);
  EXPECT_STREQ("", noSettingsKey);
  int inputMode = 0;
  for (int i = 0; i < kSettingsKeyCount - 1; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE('\0', settingsKeys[i][0]);
    if (std::strcmp(settingsKeys[i], "input_mode") == 0) {
      EXPECT_TRUE(i == 22 || i == 42);
      ++inputMode;
    } else {
      for (int j = 0; j < i; ++j) EXPECT_STRNE(settingsKeys[j], settingsKeys[i]);
    }
  }
  EXPECT_EQ(2, inputMode);
  EXPECT_STREQ("settings_time", settingsKeys[kFullSweepStart]);
  EXPECT_STREQ("v_supply", settingsKeys[kHealthSweepStart]);
  EXPECT_STREQ("?last_peak 0", settingsKeys[kPeakSweepStart]);
  EXPECT_STREQ("?last_peak 1", settingsKeys[96]);
  EXPECT_STREQ("?odir", settingsKeys[94]);
  EXPECT_STREQ("cpv_chO", settingsKeys[5]);  // a capital O, not a zero
  EXPECT_STREQ("location_id_chO", settingsKeys[20]);
  EXPECT_STREQ("server_timeout", settingsKeys[83]);
  EXPECT_STREQ("hpf_enable", settingsKeys[70]);
}

TEST_F(SsTimerTest, FirstQuestionAfterTwentySeconds) {
  const time_t t = utcSeconds(2023, 4, 7, 12, 0, 0);
  auto timer = timerMadeAt(t);
  for (int s = 0; s <= 20; ++s) {
    clock.setSeconds(t + s);
    EXPECT_EQ(nullptr, timer->nextRequestPacket()) << "at T+" << s;
  }
  clock.setSeconds(t + 21);
  auto p = timer->nextRequestPacket();
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(kPacketCommand, p->type);
  ASSERT_EQ(17, p->payloadLen);  // no terminator
  EXPECT_EQ(0, std::memcmp(p->payload.get(), "? \"settings_time\"", 17));
  EXPECT_EQ(0u, p->from);
  EXPECT_EQ(0u, p->to);
  EXPECT_EQ(0, p->seq);
  EXPECT_EQ(nullptr, timer->nextRequestPacket());  // the next key waits 5 s
}

TEST_F(SsTimerTest, FullSweepWithoutReplies) {
  const time_t t = utcSeconds(2023, 4, 7, 12, 0, 0);
  auto timer = timerMadeAt(t);
  struct Sent {
    time_t when;
    std::string text;
    bool sweepDone;
  };
  std::vector<Sent> sent;
  int emptyTurnsAtEnd = 0;
  // One idle pass per second, as the session would make, until the first
  // packet of the second sweep.
  for (time_t now = t; now < t + 700 && sent.size() < kSettingsKeyCount; ++now) {
    clock.setSeconds(now);
    const bool endTurn = timer->atEnd() && timer->isDue();
    if (auto p = timer->nextRequestPacket()) {
      sent.push_back({now, payloadOf(*p), timer->takeSweepDone()});
    } else if (endTurn) {
      ++emptyTurnsAtEnd;
    }
  }
  ASSERT_EQ(static_cast<std::size_t>(kSettingsKeyCount), sent.size());
  for (int i = 0; i < kSettingsKeyCount - 1; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requestFor(settingsKeys[i]), sent[i].text);
    EXPECT_EQ(t + 21 + 5 * i, sent[i].when);
    EXPECT_FALSE(sent[i].sweepDone);
  }
  EXPECT_EQ("odir", sent[94].text);
  EXPECT_EQ("last_peak 1", sent[96].text);
  EXPECT_EQ(1, emptyTurnsAtEnd);
  // The end marker's turn came at 12:08:26; the next minute, 12:09, is
  // neither an hour nor a five-minute mark: a peak sweep, with the flag.
  EXPECT_EQ("last_peak 0", sent[97].text);
  EXPECT_EQ(utcSeconds(2023, 4, 7, 12, 9, 1), sent[97].when);
  EXPECT_TRUE(sent[97].sweepDone);
  EXPECT_FALSE(timer->takeSweepDone());
}

TEST_F(SsTimerTest, NextSweepChosenByTheNextMinute) {
  struct Row {
    const char* why;
    time_t end;    // the end marker's turn
    time_t start;  // the next sweep's due time
    int keys;      // keys in that sweep
  };
  const Row rows[] = {
      {"five-minute mark: health values", utcSeconds(2023, 4, 7, 12, 4, 40), utcSeconds(2023, 4, 7, 12, 5, 0), 13},
      {"top of the hour: full sweep", utcSeconds(2023, 4, 7, 12, 59, 50), utcSeconds(2023, 4, 7, 13, 0, 0), 97},
      {"other minute: peak readings", utcSeconds(2023, 4, 7, 12, 6, 10), utcSeconds(2023, 4, 7, 12, 7, 0), 2},
      {"end on the minute itself", utcSeconds(2023, 4, 7, 12, 9, 0), utcSeconds(2023, 4, 7, 12, 10, 0), 13},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    auto timer = timerEndingSweepAt(r.end);
    EXPECT_EQ(r.start, timer->nextDue());
    EXPECT_FALSE(timer->atEnd());
    clock.setSeconds(r.start);
    EXPECT_EQ(nullptr, timer->nextRequestPacket());
    clock.setSeconds(r.start + 1);
    auto p = timer->nextRequestPacket();
    ASSERT_NE(nullptr, p);
    const int first = r.keys == 97   ? kFullSweepStart
                      : r.keys == 13 ? kHealthSweepStart
                                     : kPeakSweepStart;
    EXPECT_EQ(requestFor(settingsKeys[first]), payloadOf(*p));
    // The rest of that sweep, at one key per 5 s, then the end marker.
    int keys = 1;
    for (time_t now = r.start + 2; !timer->atEnd() && now < r.start + 1000; ++now) {
      clock.setSeconds(now);
      if (timer->nextRequestPacket()) ++keys;
    }
    EXPECT_EQ(r.keys, keys);
  }
}

TEST_F(SsTimerTest, PostponeOnlyDelays) {
  const time_t t = utcSeconds(2023, 4, 7, 12, 0, 0);
  auto timer = timerMadeAt(t - 2);
  timer->restart();  // due at t + 3
  clock.setSeconds(t);
  ASSERT_EQ(t + 3, timer->nextDue());
  timer->postpone(60);
  EXPECT_EQ(t + 60, timer->nextDue());
  clock.setSeconds(t + 60);
  EXPECT_EQ(nullptr, timer->nextRequestPacket());
  clock.setSeconds(t + 61);
  EXPECT_NE(nullptr, timer->nextRequestPacket());

  auto later = timerMadeAt(t + 80);  // due at t + 100
  clock.setSeconds(t);
  later->postpone(60);
  EXPECT_EQ(t + 100, later->nextDue());
}

TEST_F(SsTimerTest, RestartMidSweep) {
  TempDir tmp;
  BaseDirScope base(tmp.path());
  QuietConsole quiet;
  const time_t t = utcSeconds(2023, 4, 7, 12, 0, 0);
  {
    Log log("timer");
    auto timer = timerMadeAt(t);
    timer->setLog(&log);
    clock.setSeconds(t + 100);
    ASSERT_EQ(16u, burst(*timer).size());  // caught up to T+100: 16 keys sent
    clock.setSeconds(t + 102);
    timer->restart();
    EXPECT_EQ(t + 107, timer->nextDue());
    EXPECT_EQ(0u, burst(*timer).size());
    clock.setSeconds(t + 107);
    EXPECT_EQ(0u, burst(*timer).size());
    clock.setSeconds(t + 108);
    const std::vector<std::string> first = burst(*timer);
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ("? \"settings_time\"", first[0]);
    int keys = 1;
    for (time_t now = t + 109; !timer->atEnd() && now < t + 1000; ++now) {
      clock.setSeconds(now);
      if (timer->nextRequestPacket()) ++keys;
    }
    EXPECT_EQ(97, keys);  // the whole full sweep, "input_mode" twice
  }
  EXPECT_NE(std::string::npos, onlyLogText(tmp).find(" SsTime restart called\n"));
}

TEST_F(SsTimerTest, RestartWithoutLogIsSilent) {
  TempDir tmp;
  BaseDirScope base(tmp.path());  // where a Log would write
  auto timer = timerMadeAt(utcSeconds(2023, 4, 7, 12, 0, 0));
  PrintCapture console(1);  // printing on: anything printed would show
  testing::internal::CaptureStderr();
  timer->restart();  // no Log set: nothing to print to
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ("", console.text());
  EXPECT_EQ("", errors);
  EXPECT_FALSE(tmp.exists("log"));
  EXPECT_EQ(utcSeconds(2023, 4, 7, 12, 0, 5), timer->nextDue());
}

TEST_F(SsTimerTest, RepliesChainTheSweep) {
  const time_t t = utcSeconds(2023, 4, 7, 12, 0, 0);
  auto timer = timerMadeAt(t);
  clock.setSeconds(t + 21);
  int keys = 0;
  time_t now = t + 21;
  // Each reply makes the next key due at once (the session skips this at the
  // end of the table): one key per second.
  for (; keys < 97 && now < t + 300; ++now) {
    clock.setSeconds(now);
    if (timer->nextRequestPacket()) {
      ++keys;
      if (!timer->atEnd()) {
        timer->dueNow();
        EXPECT_EQ(now, timer->nextDue());
      }
    }
  }
  EXPECT_EQ(97, keys);
  EXPECT_EQ(t + 21 + 97, now);
}

TEST_F(SsTimerTest, CatchUpAfterAnHourStall) {
  const time_t t = utcSeconds(2023, 4, 7, 12, 0, 0);
  auto timer = timerMadeAt(t);
  clock.setSeconds(t + 70);
  ASSERT_EQ(10u, burst(*timer).size());
  // The connection stalls for an hour: the keys that fell due meanwhile go out
  // on consecutive turns, then the end marker, then the next whole minute.
  clock.setSeconds(t + 70 + 3600);
  const std::vector<std::string> rest = burst(*timer);
  ASSERT_EQ(87u, rest.size());
  EXPECT_EQ("last_peak 1", rest.back());
  EXPECT_TRUE(timer->takeSweepDone());
  EXPECT_EQ(utcSeconds(2023, 4, 7, 13, 2, 0), timer->nextDue());
}

// A clock stepped back mid-sweep: beyond any lead the timer ever sets, the
// walk goes on at once and then 5 s apart again, as the recorder expects;
// within it, the wait already set is kept.
TEST_F(SsTimerTest, AClockSteppedBackKeepsTheKeysFiveSecondsApart) {
  struct Row {
    const char* why;
    time_t back;      // seconds the clock steps back
    time_t firstKey;  // seconds after the step until the next key
  };
  const Row rows[] = {
      {"a day back", 86400, 0},
      {"an hour back", 3600, 0},
      {"66 s back, just beyond the longest lead", 66, 0},
      {"65 s back, within the longest lead", 65, 66},
      {"30 s back", 30, 31},
  };
  const time_t t = utcSeconds(2023, 4, 7, 12, 0, 0);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    auto timer = timerMadeAt(t);
    clock.setSeconds(t + 100);
    ASSERT_EQ(16u, burst(*timer).size());  // the next key is due after T+100
    const time_t stepped = t + 100 - r.back;
    std::vector<time_t> sent;  // seconds after the step
    // One idle pass per second for two minutes after the step.
    for (time_t now = stepped; now < stepped + 120; ++now) {
      clock.setSeconds(now);
      if (timer->nextRequestPacket()) sent.push_back(now - stepped);
    }
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(r.firstKey, sent.front());
    std::vector<time_t> offPace;  // keys sent less than 5 s or more than 6 s after the one before
    for (std::size_t i = 1; i < sent.size(); ++i) {
      const time_t gap = sent[i] - sent[i - 1];
      if (gap < 5 || gap > 6) offPace.push_back(sent[i]);
    }
    EXPECT_EQ(std::vector<time_t>(), offPace);
  }
}

TEST_F(SsTimerTest, DisabledNeverAsks) {
  const time_t t = utcSeconds(2023, 4, 7, 12, 0, 0);
  clock.setSeconds(t);
  SsTimer timer;
  EXPECT_FALSE(timer.isEnabled());
  for (time_t late : {t + 21, t + 3600, t + 10 * 365 * 86400L}) {
    clock.setSeconds(late);
    EXPECT_EQ(nullptr, timer.nextRequestPacket());
    EXPECT_EQ(noSettingsKey, timer.nextKey());
  }
  EXPECT_FALSE(timer.takeSweepDone());
}

TEST_F(SsTimerTest, SameCadencePast2038) {
  struct Row {
    const char* why;
    time_t start;
  };
  const Row rows[] = {
      {"across the 32-bit wrap", utcSeconds(2038, 1, 19, 3, 13, 50)},
      {"in 2040", utcSeconds(2040, 6, 1, 11, 50, 0)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    auto timer = timerMadeAt(r.start);
    int packets = 0;
    time_t firstAt = 0;
    for (time_t now = r.start; now <= r.start + 60; ++now) {
      clock.setSeconds(now);
      if (timer->nextRequestPacket()) {
        if (packets++ == 0) firstAt = now;
      }
    }
    EXPECT_EQ(r.start + 21, firstAt);
    EXPECT_EQ(8, packets);  // T+21, 26, ..., 56
  }
  // A sweep ending in 2040 still picks its next sweep by the UTC minute.
  auto timer = timerEndingSweepAt(utcSeconds(2040, 6, 1, 12, 59, 50));
  EXPECT_EQ(utcSeconds(2040, 6, 1, 13, 0, 0), timer->nextDue());
}
