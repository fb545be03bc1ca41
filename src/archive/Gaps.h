#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/Gap.h"

class Log;

// One recorder's queue of pending actions, at most 200 gaps in the order
// added, kept in "<baseDir>time/<recorderId>.gaps" (one toLine text and a
// line end per gap). Duplicates and gaps starting before 2019 are refused,
// a backfill gap that touches a queued one is merged into it, and due gaps
// are handed out one at a time in a fixed order of types.
//
// Not locked itself: every call on a table's list comes from GapsTable under
// its mutex (a list being loaded is the loading thread's own until it is
// taken over with takeGaps). Where
// a Log is given, messages go there; without one the list dumps go to
// standard output through printMsg and the other messages are dropped.
class Gaps {
 public:
  static constexpr std::size_t kMaxGaps = 200;
  static constexpr std::size_t kIdSize = 20;        // recorderId: 19 characters
  static constexpr std::size_t kFilePathSize = 199; // gaps file: 198 characters
  static constexpr int kMaxLines = 201;             // reads of a gaps file, and lines written
  static constexpr std::size_t kMinLineChars = 31;  // shorter lines are skipped
  static constexpr time_t kEarliestStart = 1546300799;  // a start must lie after 2018
  static constexpr time_t kLatestTime = 253402300799;    // 9999-12-31 23:59:59: later is no time

  Gaps() = default;
  Gaps(const Gaps&) = delete;
  Gaps& operator=(const Gaps&) = delete;

  // Gives the list to a recorder, named recorderId (cut at 19
  // characters). Does not load.
  void assign(const char* recorderId);
  const char* getRecorderId() const { return _recorderId; }
  int count() const { return static_cast<int>(_gaps.size()); }
  // The queued gaps, in list order, still owned by the list.
  const Gap* at(int index) const;

  // Takes the gap: appended, or merged into a touching backfill gap (then
  // destroyed). False when refused (list full, start before 2019, an equal
  // gap queued); the gap is destroyed then. A null gap is true.
  bool add(std::unique_ptr<Gap> gap, Log* log);
  // A downloaded minute kept in memory until it can be stored: the gap
  // over exactly the minute of t (the one its download was asked under,
  // kept as its kind) is marked held; without one, a gap of type is queued
  // on its own line. A held gap is neither handed out nor merged into.
  // False when refused.
  bool addHeldMinute(time_t t, int type, Log* log);
  // The minute of t is stored: its held gap leaves the list (unless its
  // download is still asked); false when none is held.
  bool dropHeldMinute(time_t t);
  // The held download of the minute of t was given up: its gap stays
  // queued and is due again. False when no gap of the minute is held.
  bool releaseHeldMinute(time_t t);
  // The download asked for the minute of t (as pop handed it out) has
  // ended: settled (stored or given up) the gap leaves the list unless held,
  // else it is due again. False when no gap of the minute is asked.
  bool endAsk(time_t t, bool settled);
  // Queues the backfill from the minute before the last-data time (t - 120
  // when there is none) to the minute after t.
  void addRestartGap(time_t t, Log* log);
  // The same with the last-data time already read (0: none), so that the
  // table reads the file outside its lock.
  void addRestartGap(time_t t, time_t lastDataTime, Log* log);
  // The next due gap in the fixed order of types, or null. Without
  // blindToo no DLFILE or REQHIS gap is handed out (they stay queued).
  std::unique_ptr<Gap> nextGap(Log* log, int maxHours, int lag, bool blindToo = true);
  // One due gap of type1 or type2 (kGapNoType: none), earliest or latest
  // pop time first; a long minute span gives its last minute. When a gap
  // came out the list is due to be saved (saveDue); the file is not written
  // here, as the caller holds the table's lock. A backfill gap older than
  // maxHours (all with maxHours 0) is destroyed instead of handed out (one
  // line).
  std::unique_ptr<Gap> pop(Log* log, int type1, int type2, int maxHours, int lag,
                           bool earliestFirst);
  // The minute gap handed out (a copy of it) stays in the list, marked as
  // asked, until endAsk: the gaps file names it while it is being fetched.
  void keepAsked(const Gap& handedOut);
  // Destroys every DLBACK gap; the file is not rewritten. Returns their
  // descriptions, in list order (at most kMaxLines), for the caller to say
  // outside the table's lock.
  std::vector<std::string> removeBackfills();

  // Writes the gaps file through a temporary file (mode 0666); false when it
  // could not be written (nothing reported, the list is unchanged).
  bool save();
  // The gaps file's text for the list as it stands (what save() writes),
  // and the writing of such a text: the table takes the one under its lock
  // and writes it after, so no file is touched while the lock is held.
  std::string fileText() const;
  static bool writeFileText(const char* path, const std::string& text);
  // Whether a pop took a gap out since the last call; the call clears it.
  bool takeSaveDue();
  // Adds the gaps of the gaps file (each end 60 s later, pop time the old
  // end); DLFILE lines are dropped, as the file keeps no file names. The
  // file is opened by the one open rule (shared/files.h): a link, FIFO or
  // folder there counts as no file and prints one line.
  void load();
  // Moves every gap of other (a list loaded outside the table's lock) to
  // the end of this one, as they stand; other is left empty.
  void takeGaps(Gaps& other);
  // The number in the recorder's last-data file, or 0 (the one open rule:
  // a link or FIFO there counts as no file).
  time_t getFileTime() const;
  void dump(Log* log);

  // "<baseDir>time/<recorderId>.gaps"; false ("") when it would be cut.
  bool gapsFilePath(char (&out)[kFilePathSize]) const;

 private:
  // Index of the gap of type with the earliest (latest) pop time, the one
  // nearest the list end among equals; -1 when none.
  int choose(int type, bool earliestFirst) const;
  // add(), merging a backfill gap into a touching one only with mergeBackfill.
  bool addGap(std::unique_ptr<Gap> gap, Log* log, bool mergeBackfill);
  // The first minute gap over exactly the minute of t that which accepts,
  // or -1.
  int findMinute(time_t t, const std::function<bool(const Gap&)>& which) const;

  std::vector<std::unique_ptr<Gap>> _gaps;  // in the order added
  bool _saveDue = false;                     // a pop changed the list since takeSaveDue
  char _recorderId[kIdSize] = {};
};
