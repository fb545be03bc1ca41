#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "archive/Gap.h"
#include "archive/Gaps.h"

class Log;

// The gap lists of every recorder the hub serves, shared by all sessions:
// 200 slots, each given to one recorder (named by its recorderId) on its
// first use, when its gaps file is loaded, and kept until the hub stops.
// A recorderId that is empty, 20 characters or longer, or not a safe path
// code gets no slot, and neither does a 201st recorder: its gaps are
// destroyed with a log line and popGap gives none.
//
// One mutex guards the slots and their gaps. No file is read or written
// while it is held, so a slow disk or a FIFO planted at a gaps file holds
// up no other recorder: a new recorder's gaps file (and its last-data file
// for a restart gap) is read before the lock is taken and its list inserted
// under it, and a list to be saved is turned into text under the lock and
// written after it. Log lines are written under it: under it only a Log's
// own mutex and timeMutex are taken, and neither is held while the table is
// called.
class GapsTable {
 public:
  static constexpr int kSlots = 200;
  static constexpr int kDefaultMaxHours = 23;

  GapsTable();
  // Saves every used list.
  ~GapsTable();
  GapsTable(const GapsTable&) = delete;
  GapsTable& operator=(const GapsTable&) = delete;

  // Age limit of backfill gaps in hours; 0: backfill is never handed out.
  void setMaxHours(int hours);
  // Makes sure the recorder's list is loaded (the archive calls it for
  // every buffered record); a refused name prints "NULL GAP in setDataTime".
  void setDataTime(const char* recorderId, time_t t);
  void addRestartGap(const char* recorderId, time_t t, Log* log);
  // The pushes make their gap and queue it; false when it was refused (and
  // destroyed).
  bool pushFileGap(const char* recorderId, const char* name, const char* dest, Log* log);
  bool pushDelHis(const char* recorderId, time_t t, Log* log);  // DELHIS over [t, t]
  bool pushReqHis(const char* recorderId, time_t t, Log* log);  // REQHIS over [t, t + 60]
  // A gap of type over [t, t + length].
  bool push(const char* recorderId, time_t t, int length, int type, Log* log);
  bool pushBuildTrigger(const char* recorderId, time_t start, time_t end, Log* log);
  // A minute the archive could not store: a DLBACK gap over the minute of
  // t, as a restart gap queues it, handed out no earlier than notBefore (0:
  // from the minute after, like any backfill minute). The gaps file is
  // written at once, so that the minute outlives a kill. A minute past the
  // backfill age limit is not queued (one line). False when not queued, or
  // when the gaps file could not be written (the gap then lives only until
  // the process ends), with the reason in *whyNot (when given); true also
  // when the same minute waits in the list already and the file holds it.
  bool pushUnstoredMinute(const char* recorderId, time_t t, time_t notBefore, Log* log,
                          std::string* whyNot = nullptr);
  // A minute asked for earlier in this session is due again: a gap of type
  // (DLTRIG, DLREQU or DLBACK) over the minute of t, marked asked when its
  // download runs now (it then ends with endMinuteAsk), and the gaps file
  // written at once. A backfill minute past the age limit is not queued
  // (one line). True also when a gap over exactly the minute is queued
  // already; false, with the reason in *whyNot, when not queued or not
  // written.
  bool pushMinuteAgain(const char* recorderId, time_t t, int type, bool asked, Log* log, std::string* whyNot);
  // A downloaded minute that waits in memory for the zip worker: its gap
  // (the one it was asked under, else a new backfill line) is marked held
  // (Gaps::addHeldMinute) and the gaps file written at once, so that a kill
  // or a stop before it is stored leaves it to the next start. A new line
  // past the backfill age limit is not queued (one line). False when not
  // queued or when the gaps file could not be written, with the reason in
  // *whyNot (when given).
  bool pushHeldMinute(const char* recorderId, time_t t, Log* log, std::string* whyNot = nullptr);
  // The minute is stored: its held gap leaves (Gaps::dropHeldMinute).
  void dropHeldMinute(const char* recorderId, time_t t);
  // Its held download was given up: the gap stays queued, due again. False
  // when the recorder's list holds no held gap of the minute.
  bool releaseHeldMinute(const char* recorderId, time_t t);
  // The download asked for the minute of t ended (Gaps::endAsk): settled
  // (stored or given up) it leaves, else it is due again. False when none
  // was asked.
  bool endMinuteAsk(const char* recorderId, time_t t, bool settled);
  // The recorder's next due gap, now owned by the caller, or null. Logs
  // "POP GAP" and the list when one comes out. A minute handed out stays
  // named in the list until endMinuteAsk. Without blindToo named-file and
  // histogram gaps stay queued (Gaps::nextGap).
  std::unique_ptr<Gap> popGap(const char* recorderId, Log* log, int lag, bool blindToo = true);
  // Destroys the recorder's DLBACK gaps (its gaps file is not rewritten)
  // and returns their descriptions (Gaps::removeBackfills).
  std::vector<std::string> removeBackfills(const char* recorderId);
  // Writes the gaps file of every used list (the texts taken under the lock,
  // the files written after it).
  void saveAll();

  // For tests and reports: slots in use, and the number of gaps queued for a
  // recorder that has a slot (-1 when it has none; no slot is taken).
  int usedSlots();
  int gapCount(const char* recorderId);

 private:
  // The recorder's list, giving a free slot to a new recorder; null when the
  // name is refused or every slot is taken. lock holds _mutex on entry and on
  // return; for a new recorder it is let go while the gaps file is read.
  Gaps* findList(const char* recorderId, std::unique_lock<std::mutex>& lock);
  // Applies change to the recorder's list; when it changed the list, the
  // gaps file is written at once (outside the lock).
  bool changeMinute(const char* recorderId, const std::function<bool(Gaps&)>& change);
  // Whether a minute gap lies past the backfill age limit (one line then).
  bool tooOldLocked(const char* caller, Gap& gap, Log* log);
  // Whether recorderId may have a slot (and name a file).
  static bool acceptable(const char* recorderId);
  // A list's text to be written once the lock is let go.
  struct PendingSave {
    int slot = -1;      // -1: nothing to write
    uint64_t version = 0;
    std::string path;   // the gaps file
    std::string text;
  };
  PendingSave takeSaveLocked(int slot);
  // Writes a taken text unless a later one of the slot was written already.
  // False (errno kept) when the file could not be written.
  bool writeSave(const PendingSave& save);
  // The used list of the recorder, or null; takes no slot.
  Gaps* lookupLocked(const char* recorderId);
  // The recorder's list for a push (findList: lock may be let go
  // meanwhile); null, with a line naming gap as destroyed, when it has none.
  Gaps* pushListLocked(const char* caller, const char* recorderId, Gap& gap, Log* log,
                       std::unique_lock<std::mutex>& lock);
  // Queues gap on the recorder's list (pushListLocked).
  bool addLocked(const char* caller, const char* recorderId, std::unique_ptr<Gap> gap, Log* log,
                 std::unique_lock<std::mutex>& lock);

  // One per slot, held only while that slot's gaps file is written (never
  // with _mutex), so that texts reach the file in the order they were taken.
  struct SlotFile {
    std::mutex mutex;
    uint64_t written = 0;  // version of the last text written
  };
  SlotFile _files[kSlots];

  std::mutex _mutex;       // guards everything below and every gap in the lists
  int _maxHours = kDefaultMaxHours;
  int _usedCount = 0;      // slots are given in order: _slots[_usedCount] is the first free one
  Gaps _slots[kSlots];
  uint64_t _versions[kSlots] = {};  // texts taken of each slot so far
  // recorderId -> slot; the keys view the slots' own names, which never change.
  std::unordered_map<std::string_view, int> _index;
};
