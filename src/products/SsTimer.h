#pragma once

#include <ctime>
#include <memory>

class Log;
class MorvathPacket;

// Paces a session's settings poll: walks settingsKeys in sweeps and hands
// out one COMMAND packet per due time, 5 s apart. When a sweep reaches the
// end marker, the next one starts at the next whole UTC minute: a full sweep
// at the top of the hour, the health values at the other multiples of five
// minutes, the two peak readings at every other minute. A sweep running over
// a minute boundary is not cut short.
//
// Due times advance from the previous due time, not from now, so after a
// stall the keys that fell due go out on consecutive turns until the
// schedule has caught up. Times are time_t throughout (valid past 2038).
//
// Used only on its session's connection thread.
class SsTimer {
 public:
  static constexpr int kStepSeconds = 5;  // between two keys of a sweep
  static constexpr int kFirstDelay = 20;  // after construction
  // The furthest ahead of now the due time is ever set (postpone's 60 s and
  // a step); a due time beyond it comes from a clock that went back.
  static constexpr int kMaxLeadSeconds = 65;

  // Disabled; the first full sweep falls due kFirstDelay s from now.
  SsTimer();
  virtual ~SsTimer() = default;
  SsTimer(const SsTimer&) = delete;
  SsTimer& operator=(const SsTimer&) = delete;

  void setEnabled(bool on) { _enabled = on; }
  bool isEnabled() const { return _enabled; }
  // Where restart reports; borrowed, may be null. The session's Log outlives it.
  void setLog(Log* log) { _log = log; }

  // Starts a full sweep again: "settings_time" falls due 5 s from now.
  // Prints "SsTime restart called" on the Log when one is set.
  virtual void restart();
  // True when now is strictly later than the due time, or the due time
  // lies more than kMaxLeadSeconds ahead (the clock went back; the due
  // time then becomes now).
  virtual bool isDue();

  // The key due now (one step of the walk), the empty end marker when the
  // sweep just ended (the next one is then scheduled), or noSettingsKey
  // (also empty) when disabled or nothing is due.
  const char* nextKey();
  // The COMMAND for the key due now: `? "key"`, or a '?' key bare without its
  // '?' ("odir"); no terminator in the payload. Ids and sequence number are
  // left for the session to fill in. Null when nothing is due, disabled, or
  // at the end of a sweep.
  std::unique_ptr<MorvathPacket> nextRequestPacket();

  // The flag raised when a sweep ended; cleared by taking it.
  bool takeSweepDone();
  // The next key goes out from the next second on.
  void dueNow();
  // The walk stands at the table's end marker.
  bool atEnd() const;
  // Holds the poll back: the due time becomes at least now + seconds (a
  // hold beyond kMaxLeadSeconds would read as a clock that went back).
  void postpone(int seconds);

  time_t nextDue() const { return _nextDue; }

 private:
  // One step of the schedule: within a sweep the due time moves on by
  // kStepSeconds; at the end marker the next sweep is chosen by the next
  // whole minute, and the sweep-done flag is raised.
  void advance();

  int _index = 0;  // position in settingsKeys of the next key to send
  bool _enabled = false;
  time_t _nextDue;  // a key may go out once now is past this
  int _sweepStart;  // where the next sweep begins
  bool _sweepDone = false;
  Log* _log = nullptr;  // borrowed
};
