#include "archive/GapsTable.h"

#include <cstring>

#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/printing.h"
#include "shared/safeName.h"

GapsTable::GapsTable() { _index.reserve(kSlots); }

GapsTable::~GapsTable() { saveAll(); }

void GapsTable::setMaxHours(int hours) {
  std::lock_guard<std::mutex> lock(_mutex);
  _maxHours = hours;
}

Gaps* GapsTable::lookupLocked(const char* recorderId) {
  if (recorderId == nullptr || recorderId[0] == '\0') return nullptr;
  const auto found = _index.find(std::string_view(recorderId));
  return found == _index.end() ? nullptr : &_slots[found->second];
}

Gaps* GapsTable::findLocked(const char* recorderId) {
  Gaps* list = lookupLocked(recorderId);
  if (list != nullptr) return list;
  // A refused name must not borrow another recorder's list (nor name a file).
  if (recorderId == nullptr || recorderId[0] == '\0' || std::strlen(recorderId) >= Gaps::kIdSize ||
      !isSafePathCode(recorderId) || _usedCount >= kSlots) {
    return nullptr;
  }
  list = &_slots[_usedCount];
  list->assign(recorderId);
  _index.emplace(std::string_view(list->getRecorderId()), _usedCount++);
  list->load();
  return list;
}

bool GapsTable::addLocked(const char* caller, const char* recorderId, std::unique_ptr<Gap> gap,
                          Log* log) {
  Gaps* list = findLocked(recorderId);
  if (list == nullptr) {
    char name[41];
    char text[Gap::kTextSize];
    printableCode(recorderId, name, sizeof name);
    Log::logf(log, "GapsTable.%s(), no gap list for recorder [%s]: %s destroyed", caller, name,
              gap->describe(text));
    return false;
  }
  return list->add(std::move(gap), log);
}

void GapsTable::setDataTime(const char* recorderId, time_t t) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (findLocked(recorderId) != nullptr) return;
  char name[41];
  printableCode(recorderId, name, sizeof name);
  printMsg("NULL GAP in setDataTime, looking for %s to set to %ld\n", name, static_cast<long>(t));
}

void GapsTable::addRestartGap(const char* recorderId, time_t t, Log* log) {
  std::lock_guard<std::mutex> lock(_mutex);
  Gaps* list = findLocked(recorderId);
  if (list == nullptr) {
    char name[41];
    printableCode(recorderId, name, sizeof name);
    Log::logf(log, "GapsTable.addRestartGap(), no gap list for recorder [%s]: no restart gap", name);
    return;
  }
  list->addRestartGap(t, log);
}

bool GapsTable::pushFileGap(const char* recorderId, const char* name, const char* dest, Log* log) {
  auto gap = std::make_unique<Gap>(name, dest);
  std::lock_guard<std::mutex> lock(_mutex);
  return addLocked("pushFileGap", recorderId, std::move(gap), log);
}

bool GapsTable::pushDelHis(const char* recorderId, time_t t, Log* log) {
  auto gap = std::make_unique<Gap>(t, t, DELHIS);
  std::lock_guard<std::mutex> lock(_mutex);
  return addLocked("pushDelHis", recorderId, std::move(gap), log);
}

bool GapsTable::pushReqHis(const char* recorderId, time_t t, Log* log) {
  auto gap = std::make_unique<Gap>(t, t + 60, REQHIS);
  std::lock_guard<std::mutex> lock(_mutex);
  return addLocked("pushReqHis", recorderId, std::move(gap), log);
}

bool GapsTable::push(const char* recorderId, time_t t, int length, int type, Log* log) {
  auto gap = std::make_unique<Gap>(t, t + length, type);
  std::lock_guard<std::mutex> lock(_mutex);
  return addLocked("push", recorderId, std::move(gap), log);
}

bool GapsTable::pushBuildTrigger(const char* recorderId, time_t start, time_t end, Log* log) {
  printMsg("\n\n pushBuildTrigger push\n");
  auto gap = std::make_unique<Gap>(start, end, BLDTRI);
  std::lock_guard<std::mutex> lock(_mutex);
  return addLocked("pushBuildTrigger", recorderId, std::move(gap), log);
}

bool GapsTable::pushUnstoredMinute(const char* recorderId, time_t t, time_t notBefore, Log* log) {
  auto gap = std::make_unique<Gap>(t, t, DLBACK);
  gap->holdUntil(notBefore);
  std::lock_guard<std::mutex> lock(_mutex);
  if (_maxHours > 0 && gap->getEnd() < clockNowSeconds() - static_cast<time_t>(_maxHours) * 3600) {
    char text[Gap::kTextSize];
    Log::logf(log, "GapsTable.pushUnstoredMinute(), %s is older than the backfill limit of %d hours: "
              "not queued", gap->describe(text), _maxHours);
    return false;
  }
  if (!addLocked("pushUnstoredMinute", recorderId, std::move(gap), log)) return false;
  Gaps* list = lookupLocked(recorderId);
  if (list != nullptr) list->save();
  return true;
}

std::unique_ptr<Gap> GapsTable::popGap(const char* recorderId, Log* log, int lag) {
  std::lock_guard<std::mutex> lock(_mutex);
  Gaps* list = findLocked(recorderId);
  if (list == nullptr) return nullptr;
  std::unique_ptr<Gap> gap = list->nextGap(log, _maxHours, lag);
  if (gap != nullptr) {
    char text[Gap::kTextSize];
    Log::logf(log, "POP GAP %s", gap->describe(text));
    list->dump(log);
  }
  return gap;
}

void GapsTable::removeBackfills(const char* recorderId) {
  std::lock_guard<std::mutex> lock(_mutex);
  Gaps* list = findLocked(recorderId);
  if (list != nullptr) list->removeBackfills();
}

void GapsTable::saveAll() {
  std::lock_guard<std::mutex> lock(_mutex);
  for (int i = 0; i < _usedCount; ++i) _slots[i].save();
}

int GapsTable::usedSlots() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _usedCount;
}

int GapsTable::gapCount(const char* recorderId) {
  std::lock_guard<std::mutex> lock(_mutex);
  const Gaps* list = lookupLocked(recorderId);
  return list == nullptr ? -1 : list->count();
}
