/*
 * Keeps every recorder's gap list in a fixed array of slots under one mutex, and keeps all file
 * reading and writing outside that mutex. A call locks _mutex and finds or makes the list through
 * findList, which lets the lock go while a new recorder's gaps file is read and then looks again.
 * It then changes the list. A change that must outlive a kill takes a PendingSave under the lock:
 * the path, the text and a per-slot version number. After unlocking, writeSave writes that text
 * under the slot's own file mutex and skips it when a later version is already on disk, so a file
 * never goes back to older text.
 */
#include "archive/GapsTable.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/printing.h"
#include "shared/safeName.h"

namespace {

// Whether list already holds a minute gap of the same span, of any kind.
bool holdsMinute(const Gaps& list, const Gap& gap) {
  // Only start and end are compared, not the type, so a DLTRIG gap over a minute counts as holding
  // a DLBACK minute of the same span.
  for (int i = 0; i < list.count(); ++i) {
    const Gap* g = list.at(i);
    if (g->isMinuteType() && g->getStart() == gap.getStart() && g->getEnd() == gap.getEnd()) return true;
  }
  return false;
}

// Why the gaps file at path was not written, from the errno its write left.
std::string unwrittenWhy(const std::string& path) {
  // errno is read before any string is built, because building strings could change it; writeSave
  // clears errno first, so 0 here means the write failed without setting a reason.
  const int error = errno;
  return "the gaps file " + path + " cannot be written: " + (error != 0 ? std::strerror(error) : "no reason given");
}

}  // namespace

// With kSlots buckets reserved, the most slots ever used cause no rehash; the keys view names
// stored inside _slots, a fixed array whose elements never move.
GapsTable::GapsTable() { _index.reserve(kSlots); }

// saveAll takes the texts under _mutex and writes them after it, so the destructor holds no lock
// while it writes files.
GapsTable::~GapsTable() { saveAll(); }

void GapsTable::setMaxHours(int hours) {
  std::lock_guard<std::mutex> lock(_mutex);
  _maxHours = hours;
}

// Only the exact name matches: stored names are cut at 19 characters, so a longer name never finds
// a slot here.
Gaps* GapsTable::lookupLocked(const char* recorderId) {
  if (recorderId == nullptr || recorderId[0] == '\0') return nullptr;
  const auto found = _index.find(std::string_view(recorderId));
  return found == _index.end() ? nullptr : &_slots[found->second];
}

// A length of at most 19 keeps assign from cutting an accepted name, so the index key always
// equals the name that later lookups use.
bool GapsTable::acceptable(const char* recorderId) {
  return recorderId != nullptr && recorderId[0] != '\0' &&
         std::strlen(recorderId) < Gaps::kIdSize && isSafePathCode(recorderId);
}

Gaps* GapsTable::findList(const char* recorderId, std::unique_lock<std::mutex>& lock) {
  Gaps* list = lookupLocked(recorderId);
  if (list != nullptr) return list;
  // A refused name must not borrow another recorder's list (nor name a file).
  if (!acceptable(recorderId) || _usedCount >= kSlots) return nullptr;
  // The file is read without the lock: a FIFO or a slow disk there must not
  // hold up every other recorder.
  lock.unlock();
  // loaded is this thread's own while the lock is let go; no other thread can see it.
  Gaps loaded;
  loaded.assign(recorderId);
  loaded.load();
  lock.lock();
  // Another thread may have loaded the same recorder while the lock was free; its list wins and
  // this loaded copy is discarded.
  list = lookupLocked(recorderId);
  if (list != nullptr) return list;  // another thread gave it a slot meanwhile
  // The slots may have filled meanwhile; the gaps just read are then destroyed along with loaded.
  if (_usedCount >= kSlots) return nullptr;
  list = &_slots[_usedCount];
  list->assign(recorderId);
  list->takeGaps(loaded);
  // The key views the slot's own copy of the name, not the caller's pointer, which may not outlive
  // this call.
  _index.emplace(std::string_view(list->getRecorderId()), _usedCount++);
  return list;
}

// A failed path leaves slot at -1, so writeSave writes nothing; the version is raised under
// _mutex, so versions follow the order in which texts were taken.
GapsTable::PendingSave GapsTable::takeSaveLocked(int slot) {
  PendingSave save;
  char path[Gaps::kFilePathSize];
  if (!_slots[slot].gapsFilePath(path)) return save;
  save.slot = slot;
  save.version = ++_versions[slot];
  save.path = path;
  save.text = _slots[slot].fileText();
  return save;
}

bool GapsTable::writeSave(const PendingSave& save) {
  if (save.slot < 0) return true;
  SlotFile& file = _files[save.slot];
  std::lock_guard<std::mutex> lock(file.mutex);
  // Example: thread A takes version 5 and thread B takes version 6; B writes first and sets
  // written to 6, so A finds 6 >= 5 and never overwrites with its older text.
  if (file.written >= save.version) return true;  // a later text is there already
  errno = 0;
  if (!Gaps::writeFileText(save.path.c_str(), save.text)) return false;
  // written is raised only on success, so a failed text does not hide a later retry of the same
  // version.
  file.written = save.version;
  return true;
}

bool GapsTable::addLocked(const char* caller, const char* recorderId, std::unique_ptr<Gap> gap,
                          Log* log, std::unique_lock<std::mutex>& lock) {
  // gap is dereferenced for the log line before it is moved; every caller passes one from
  // make_unique.
  Gaps* list = pushListLocked(caller, recorderId, *gap, log, lock);
  return list != nullptr && list->add(std::move(gap), log);
}

Gaps* GapsTable::pushListLocked(const char* caller, const char* recorderId, Gap& gap, Log* log,
                                std::unique_lock<std::mutex>& lock) {
  Gaps* list = findList(recorderId, lock);
  if (list == nullptr) {
    char name[41];
    char text[Gap::kTextSize];
    printableCode(recorderId, name, sizeof name);
    Log::logf(log, "GapsTable.%s(), no gap list for recorder [%s]: %s destroyed", caller, name,
              gap.describe(text));
  }
  return list;
}

void GapsTable::setDataTime(const char* recorderId, time_t t) {
  std::unique_lock<std::mutex> lock(_mutex);
  // t is used only in the message; the real effect is loading the recorder's list into a slot.
  if (findList(recorderId, lock) != nullptr) return;
  char name[41];
  printableCode(recorderId, name, sizeof name);
  printMsg("NULL GAP in setDataTime, looking for %s to set to %ld\n", name, static_cast<long>(t));
}

void GapsTable::addRestartGap(const char* recorderId, time_t t, Log* log) {
  // An unacceptable name leaves last at 0 without touching the disk, and findList then refuses the
  // name anyway.
  time_t last = 0;  // the last-data file, read before the lock is taken
  if (acceptable(recorderId)) {
    Gaps reader;
    reader.assign(recorderId);
    last = reader.getFileTime();
  }
  std::unique_lock<std::mutex> lock(_mutex);
  Gaps* list = findList(recorderId, lock);
  if (list == nullptr) {
    char name[41];
    printableCode(recorderId, name, sizeof name);
    Log::logf(log, "GapsTable.addRestartGap(), no gap list for recorder [%s]: no restart gap", name);
    return;
  }
  list->addRestartGap(t, last, log);
}

bool GapsTable::pushFileGap(const char* recorderId, const char* name, const char* dest, Log* log) {
  // The gap is built before the lock is taken, so allocation does not lengthen the time _mutex is
  // held.
  auto gap = std::make_unique<Gap>(name, dest);
  std::unique_lock<std::mutex> lock(_mutex);
  return addLocked("pushFileGap", recorderId, std::move(gap), log, lock);
}

bool GapsTable::pushDelHis(const char* recorderId, time_t t, Log* log) {
  auto gap = std::make_unique<Gap>(t, t, DELHIS);
  std::unique_lock<std::mutex> lock(_mutex);
  return addLocked("pushDelHis", recorderId, std::move(gap), log, lock);
}

bool GapsTable::pushReqHis(const char* recorderId, time_t t, Log* log) {
  // A REQHIS gap covers one minute, 60 s from t.
  auto gap = std::make_unique<Gap>(t, t + 60, REQHIS);
  std::unique_lock<std::mutex> lock(_mutex);
  return addLocked("pushReqHis", recorderId, std::move(gap), log, lock);
}

bool GapsTable::push(const char* recorderId, time_t t, int length, int type, Log* log) {
  auto gap = std::make_unique<Gap>(t, t + length, type);
  std::unique_lock<std::mutex> lock(_mutex);
  return addLocked("push", recorderId, std::move(gap), log, lock);
}

bool GapsTable::pushBuildTrigger(const char* recorderId, time_t start, time_t end, Log* log) {
  printMsg("\n\n pushBuildTrigger push\n");
  auto gap = std::make_unique<Gap>(start, end, BLDTRI);
  std::unique_lock<std::mutex> lock(_mutex);
  return addLocked("pushBuildTrigger", recorderId, std::move(gap), log, lock);
}

bool GapsTable::pushUnstoredMinute(const char* recorderId, time_t t, time_t notBefore, Log* log,
                                   std::string* whyNot) {
  const auto notQueued = [whyNot](const std::string& why) {
    if (whyNot != nullptr) *whyNot = why;
    return false;
  };
  // The gap spans [t, t] like the restart gap's minutes, and holdUntil keeps it from being handed
  // out before notBefore.
  auto gap = std::make_unique<Gap>(t, t, DLBACK);
  gap->holdUntil(notBefore);
  PendingSave save;
  {
    std::unique_lock<std::mutex> lock(_mutex);
    if (tooOldLocked("pushUnstoredMinute", *gap, log)) {
      return notQueued("older than the backfill limit of " + std::to_string(_maxHours) + " hours");
    }
    // A minute that failed again is queued already (add refuses an equal
    // gap); its file is written again, so that the answer says it holds it.
    const Gaps* queued = lookupLocked(recorderId);
    bool waits = false;
    for (int i = 0; queued != nullptr && i < queued->count(); ++i) {
      if (queued->at(i)->equals(*gap)) waits = true;
    }
    if (!waits && !addLocked("pushUnstoredMinute", recorderId, std::move(gap), log, lock)) {
      return notQueued(lookupLocked(recorderId) == nullptr ? "no gap list for the recorder"
                                                           : "the recorder's gap list refused it");
    }
    // On disk at once, written outside the lock: the hub may be killed
    // before the list would otherwise be saved.
    Gaps* list = lookupLocked(recorderId);  // given a slot by addLocked
    // list points into _slots, so the pointer difference is its slot index.
    if (list != nullptr) save = takeSaveLocked(static_cast<int>(list - _slots));
  }
  // On failure the gap stays queued in memory and only the file lacks it.
  if (!writeSave(save)) return notQueued(unwrittenWhy(save.path));
  return true;
}

bool GapsTable::pushMinuteAgain(const char* recorderId, time_t t, int type, bool asked, Log* log,
                                std::string* whyNot) {
  const auto notQueued = [whyNot](const std::string& why) {
    if (whyNot != nullptr) *whyNot = why;
    return false;
  };
  auto gap = std::make_unique<Gap>(t, t, type);
  // Only a minute gap type is accepted here; any other type is refused before the lock.
  if (!gap->isMinuteType()) return notQueued("not a minute's gap");
  PendingSave save;
  {
    std::unique_lock<std::mutex> lock(_mutex);
    if (type == DLBACK && tooOldLocked("pushMinuteAgain", *gap, log)) {
      return notQueued("older than the backfill limit of " + std::to_string(_maxHours) + " hours");
    }
    Gaps* list = pushListLocked("pushMinuteAgain", recorderId, *gap, log, lock);
    if (list == nullptr) return notQueued("no gap list for the recorder");
    const bool queued = holdsMinute(*list, *gap);
    // keepAsked stores a copy marked asked; the unique_ptr gap is then destroyed when this scope
    // ends.
    if (!queued && asked) {
      list->keepAsked(*gap);
    } else if (!queued && !list->add(std::move(gap), log)) {
      return notQueued("the recorder's gap list refused it");
    }
    // The file is written even when the minute was queued already, so the true answer is backed by
    // a file that holds it.
    save = takeSaveLocked(static_cast<int>(list - _slots));
  }
  if (!writeSave(save)) return notQueued(unwrittenWhy(save.path));
  return true;
}

bool GapsTable::pushHeldMinute(const char* recorderId, time_t t, Log* log, std::string* whyNot) {
  const auto notQueued = [whyNot](const std::string& why) {
    if (whyNot != nullptr) *whyNot = why;
    return false;
  };
  // This Gap on the stack is used only for the log line, the comparison and the age check;
  // addHeldMinute makes its own entry.
  Gap minute(t, t, DLBACK);
  PendingSave save;
  {
    std::unique_lock<std::mutex> lock(_mutex);
    Gaps* list = pushListLocked("pushHeldMinute", recorderId, minute, log, lock);
    if (list == nullptr) return notQueued("no gap list for the recorder");
    // The minute asked for is queued already, under its own kind; only a
    // new backfill line meets the age limit.
    const bool queued = holdsMinute(*list, minute);
    // Only a new backfill line meets the age check; a minute already queued under another kind is
    // held whatever its age.
    if (!queued && tooOldLocked("pushHeldMinute", minute, log)) {
      return notQueued("older than the backfill limit of " + std::to_string(_maxHours) + " hours");
    }
    if (!list->addHeldMinute(t, DLBACK, log)) return notQueued("the recorder's gap list refused it");
    save = takeSaveLocked(static_cast<int>(list - _slots));
  }
  if (!writeSave(save)) return notQueued(unwrittenWhy(save.path));
  return true;
}

void GapsTable::dropHeldMinute(const char* recorderId, time_t t) {
  changeMinute(recorderId, [t](Gaps& list) { return list.dropHeldMinute(t); });
}

bool GapsTable::releaseHeldMinute(const char* recorderId, time_t t) {
  return changeMinute(recorderId, [t](Gaps& list) { return list.releaseHeldMinute(t); });
}

bool GapsTable::endMinuteAsk(const char* recorderId, time_t t, bool settled) {
  return changeMinute(recorderId, [t, settled](Gaps& list) { return list.endAsk(t, settled); });
}

bool GapsTable::changeMinute(const char* recorderId, const std::function<bool(Gaps&)>& change) {
  PendingSave save;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    Gaps* list = lookupLocked(recorderId);
    if (list == nullptr || !change(*list)) return false;
    save = takeSaveLocked(static_cast<int>(list - _slots));
  }
  // The write result is ignored: a change made in memory returns true even when its file could not
  // be written.
  writeSave(save);
  return true;
}

bool GapsTable::tooOldLocked(const char* caller, Gap& gap, Log* log) {
  // Example: _maxHours 23, now 100000: the limit is 100000 - 82800 = 17200; a gap ending at 17199
  // is too old, one ending at 17200 is kept. With _maxHours of 0 or less, no gap is too old.
  if (_maxHours <= 0 || gap.getEnd() >= clockNowSeconds() - static_cast<time_t>(_maxHours) * 3600) {
    return false;
  }
  char text[Gap::kTextSize];
  Log::logf(log, "GapsTable.%s(), %s is older than the backfill limit of %d hours: not queued", caller,
            gap.describe(text), _maxHours);
  return true;
}

std::unique_ptr<Gap> GapsTable::popGap(const char* recorderId, Log* log, int lag, bool blindToo) {
  PendingSave save;
  std::unique_ptr<Gap> gap;
  {
    std::unique_lock<std::mutex> lock(_mutex);
    Gaps* list = findList(recorderId, lock);
    if (list == nullptr) return nullptr;
    gap = list->nextGap(log, _maxHours, lag, blindToo);
    // The gap handed out stays in the list, marked as asked, so the file still names it until
    // endMinuteAsk.
    if (gap != nullptr) list->keepAsked(*gap);
    // takeSaveDue also clears the flag, so the next pop saves only if it takes something out
    // again.
    if (list->takeSaveDue()) save = takeSaveLocked(static_cast<int>(list - _slots));
    if (gap != nullptr) {
      char text[Gap::kTextSize];
      Log::logf(log, "POP GAP %s", gap->describe(text));
      list->dump(log);
    }
  }
  writeSave(save);
  return gap;
}

std::vector<std::string> GapsTable::removeBackfills(const char* recorderId) {
  std::unique_lock<std::mutex> lock(_mutex);
  Gaps* list = findList(recorderId, lock);
  // findList may give a new recorder a slot and read its file just to remove its backfills.
  return list != nullptr ? list->removeBackfills() : std::vector<std::string>();
}

void GapsTable::saveAll() {
  std::vector<PendingSave> saves;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    saves.reserve(static_cast<std::size_t>(_usedCount));
    // Every used slot gets a new version, so these texts supersede any taken earlier.
    for (int i = 0; i < _usedCount; ++i) saves.push_back(takeSaveLocked(i));
  }
  for (const PendingSave& save : saves) writeSave(save);
}

int GapsTable::usedSlots() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _usedCount;
}

int GapsTable::gapCount(const char* recorderId) {
  std::lock_guard<std::mutex> lock(_mutex);
  // lookupLocked only reads the index, so asking about an unknown recorder takes no slot.
  const Gaps* list = lookupLocked(recorderId);
  return list == nullptr ? -1 : list->count();
}
