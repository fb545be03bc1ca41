#include "archive/Gaps.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "naming/lastTimeFile.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/ReplacementFile.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/printing.h"
#include "shared/safeName.h"

namespace {

// The pairs of types nextGap tries, in order, and which pop time goes first.
const struct {
  int type1;
  int type2;
  bool earliestFirst;
} kPopOrder[] = {
    {DLFILE, kGapNoType, true}, {BLDTRI, DLTRIG, true}, {REQHIS, kGapNoType, true},
    {REQHIS, DELHIS, true},     {REQHIS, UPLREQ, true}, {REQHIS, DLREQU, true},
    {REQHIS, DLBACK, false},
};

void trimLineEnd(char* line) {
  std::size_t len = std::strlen(line);
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
}

constexpr int kReadSize = 79;  // one read of a gaps file takes at most 78 characters

enum class ReadResult { kLine, kOverLong, kNul, kEnd };

// One line of f into line, without its line end, read a byte at a time up
// to its line end, so that no byte of it (a NUL included) reaches into the
// next line. A line longer than one read is reported over-long (unless
// only white space follows, as a CR of a CR LF end), and one holding a NUL
// byte as such: either costs one read of the file's budget however long.
ReadResult readLine(FILE* f, char (&line)[kReadSize]) {
  int c = std::getc(f);
  if (c == EOF) return ReadResult::kEnd;
  std::size_t len = 0;
  bool overLong = false;
  bool nul = false;
  for (; c != EOF && c != '\n'; c = std::getc(f)) {
    if (c == '\0') {
      nul = true;
    } else if (len + 1 < sizeof line) {
      line[len++] = static_cast<char>(c);
    } else if (!std::isspace(c)) {
      overLong = true;
    }
  }
  line[len] = '\0';
  trimLineEnd(line);
  if (nul) return ReadResult::kNul;
  return overLong ? ReadResult::kOverLong : ReadResult::kLine;
}

}  // namespace

void Gaps::assign(const char* recorderId) {
  copyCut(_recorderId, recorderId);
}

const Gap* Gaps::at(int index) const {
  if (index < 0 || index >= count()) return nullptr;
  return _gaps[static_cast<std::size_t>(index)].get();
}

bool Gaps::add(std::unique_ptr<Gap> gap, Log* log) { return addGap(std::move(gap), log, true); }

bool Gaps::addGap(std::unique_ptr<Gap> gap, Log* log, bool mergeBackfill) {
  if (gap == nullptr) return true;
  char text[Gap::kTextSize];
  gap->describe(text);
  if (_gaps.size() >= kMaxGaps) {
    Log::logf(log, "Too Many Gaps %u\n", static_cast<unsigned>(_gaps.size()));
    return false;
  }
  if (gap->getStart() <= kEarliestStart) {
    Log::logf(log, "Bad Gap time. Not added.");
    return false;
  }
  for (const auto& queued : _gaps) {
    if (queued->equals(*gap)) return false;
  }
  if (gap->getType() == DLBACK && mergeBackfill) {
    for (const auto& queued : _gaps) {
      // A taken minute keeps its own line: it leaves the list by itself.
      if (queued->getType() == DLBACK && !queued->isTaken() && queued->touches(*gap)) {
        queued->merge(*gap);  // a merged span is not merged again with its other neighbours
        return true;
      }
    }
  }
  _gaps.push_back(std::move(gap));
  Log::logf(log, "----- PUSHED GAP %s  (%d)", text, count());
  dump(log);
  return true;
}

void Gaps::addRestartGap(time_t t, Log* log) { addRestartGap(t, getFileTime(), log); }

void Gaps::addRestartGap(time_t t, time_t lastDataTime, Log* log) {
  time_t last = lastDataTime;
  // A cut or damaged file ("17"), a time whose span would start before 2019
  // (refused by add, so no backfill at all) and a time after now or after t
  // (the clock was set back; the span would run backwards) all count as no
  // last time.
  if (last - 60 <= kEarliestStart || last > clockNowSeconds() || last > t) {
    if (last != 0) {
      Log::logf(log, "Gaps.addRestartGap(), %s: last-data time %ld not used, backfill from %ld", _recorderId,
                static_cast<long>(last), static_cast<long>(t - 180));
    }
    last = t - 120;
  }
  if (add(std::make_unique<Gap>(last - 60, t + 60, DLBACK), log)) {
    Log::logf(log, "ADDING RESTART GAP %s %ld->%ld", _recorderId, static_cast<long>(last - 60),
              static_cast<long>(t + 60));
    dump(log);
  } else {
    Log::logf(log, "deleting the gap we just created");
  }
}

int Gaps::choose(int type, bool earliestFirst) const {
  if (type == kGapNoType) return -1;
  int best = -1;
  for (std::size_t i = 0; i < _gaps.size(); ++i) {
    const Gap& gap = *_gaps[i];
    if (gap.getType() != type || gap.isTaken()) continue;
    const time_t bestPop = best < 0 ? 0 : _gaps[static_cast<std::size_t>(best)]->getPopTime();
    // Among equal pop times the gap nearest the list end wins.
    if (best < 0 || (earliestFirst ? gap.getPopTime() <= bestPop : gap.getPopTime() >= bestPop)) {
      best = static_cast<int>(i);
    }
  }
  return best;
}

std::unique_ptr<Gap> Gaps::pop(Log* log, int type1, int type2, int maxHours, int lag,
                               bool earliestFirst) {
  if (_gaps.empty()) return nullptr;
  const int first = choose(type1, earliestFirst);
  const int second = choose(type2, earliestFirst);
  if (first < 0 && second < 0) return nullptr;
  int chosen = first;
  if (first < 0) {
    chosen = second;
  } else if (second >= 0) {
    const time_t pop1 = _gaps[static_cast<std::size_t>(first)]->getPopTime();
    const time_t pop2 = _gaps[static_cast<std::size_t>(second)]->getPopTime();
    if (earliestFirst ? pop2 < pop1 : pop2 > pop1) chosen = second;
  }
  const int64_t now = clockNowSeconds();
  const int64_t popTime = _gaps[static_cast<std::size_t>(chosen)]->getPopTime();
  if (!(now - lag - 4 > popTime)) return nullptr;  // not due yet: the list stays as it is

  std::unique_ptr<Gap> gap = std::move(_gaps[static_cast<std::size_t>(chosen)]);
  _gaps.erase(_gaps.begin() + chosen);
  if (gap->isMinuteType() && gap->length() > 60) {
    // The last minute goes out; the rest is queued again once the chosen
    // gap has left the list, so a full list keeps it too.
    auto rest = std::make_unique<Gap>(gap->_start, gap->_end - 60, gap->_type);
    gap->_start = gap->_end - 59;
    add(std::move(rest), log);
  }
  _saveDue = true;
  if (gap->getType() == DLBACK && !(maxHours != 0 && popTime + lag >= now - 3600LL * maxHours)) {
    char text[Gap::kTextSize];
    if (maxHours == 0) {
      Log::logf(log, "Gaps.pop(), %s given up: backfill is off", gap->describe(text));
    } else {
      Log::logf(log, "Gaps.pop(), %s given up: older than the backfill limit of %d hours", gap->describe(text),
                maxHours);
    }
    return nullptr;
  }
  return gap;
}

void Gaps::keepAsked(const Gap& handedOut) {
  if (!handedOut.isMinuteType()) return;
  auto asked = std::make_unique<Gap>(handedOut._start, handedOut._end, handedOut._type);
  asked->_popTime = handedOut._popTime;
  asked->_asked = true;
  // Past kMaxGaps too: a session runs one download at a time, so these
  // stay as few as the sessions of the recorder.
  _gaps.push_back(std::move(asked));
  _saveDue = true;
}

std::unique_ptr<Gap> Gaps::nextGap(Log* log, int maxHours, int lag, bool blindToo) {
  // Named files and histogram day files answer without showing their request.
  const auto allowed = [blindToo](int type) { return blindToo || (type != DLFILE && type != REQHIS) ? type : kGapNoType; };
  for (const auto& step : kPopOrder) {
    std::unique_ptr<Gap> gap =
        pop(log, allowed(step.type1), allowed(step.type2), maxHours, lag, step.earliestFirst);
    if (gap != nullptr) return gap;
  }
  return nullptr;
}

bool Gaps::addHeldMinute(time_t t, int type, Log* log) {
  const int at = findMinute(t, [](const Gap&) { return true; });
  if (at >= 0) {
    // Asked, queued again or held by an earlier download: it stands for
    // this one too, under the kind it was asked as.
    _gaps[static_cast<std::size_t>(at)]->_held = true;
    return true;
  }
  auto gap = std::make_unique<Gap>(t, t, type);
  gap->_held = true;
  // Its own line, never merged: a span would hand it out while held.
  return addGap(std::move(gap), log, false);
}

bool Gaps::dropHeldMinute(time_t t) {
  const int at = findMinute(t, [](const Gap& g) { return g._held; });
  if (at < 0) return false;
  Gap& gap = *_gaps[static_cast<std::size_t>(at)];
  gap._held = false;
  // A download of the minute still running settles it by itself.
  if (!gap._asked) _gaps.erase(_gaps.begin() + at);
  return true;
}

bool Gaps::releaseHeldMinute(time_t t) {
  const int at = findMinute(t, [](const Gap& g) { return g._held; });
  if (at < 0) return false;
  _gaps[static_cast<std::size_t>(at)]->_held = false;
  return true;
}

bool Gaps::endAsk(time_t t, bool settled) {
  const int at = findMinute(t, [](const Gap& g) { return g._asked; });
  if (at < 0) return false;
  Gap& gap = *_gaps[static_cast<std::size_t>(at)];
  gap._asked = false;
  // Held for the zip worker, it leaves once merged.
  if (settled && !gap._held) _gaps.erase(_gaps.begin() + at);
  return true;
}

int Gaps::findMinute(time_t t, const std::function<bool(const Gap&)>& which) const {
  const time_t start = t / 60 * 60;
  for (std::size_t i = 0; i < _gaps.size(); ++i) {
    const Gap& g = *_gaps[i];
    if (g.isMinuteType() && g.getStart() == start && g.getEnd() == start + 59 && which(g)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::vector<std::string> Gaps::removeBackfills() {
  std::vector<std::string> removed;
  const auto isBackfill = [&removed](const std::unique_ptr<Gap>& gap) {
    if (gap->getType() != DLBACK) return false;
    char text[Gap::kTextSize];
    if (removed.size() < static_cast<std::size_t>(kMaxLines)) removed.emplace_back(gap->describe(text));
    return true;
  };
  _gaps.erase(std::remove_if(_gaps.begin(), _gaps.end(), isBackfill), _gaps.end());
  return removed;
}

bool Gaps::gapsFilePath(char (&out)[kFilePathSize]) const {
  out[0] = '\0';
  if (_recorderId[0] == '\0' || !isSafePathCode(_recorderId)) return false;
  if (!formatCut(out, sizeof out, "%stime/%s.gaps", baseDir, _recorderId)) {
    out[0] = '\0';
    return false;
  }
  return true;
}

std::string Gaps::fileText() const {
  std::string text;
  int written = 0;
  for (const auto& gap : _gaps) {
    if (written++ >= kMaxLines) break;
    char line[Gap::kTextSize];
    text += gap->toLine(line);
    text += '\n';
  }
  return text;
}

bool Gaps::writeFileText(const char* path, const std::string& text) {
  ReplacementFile file(path);
  if (!file.open()) {
    if (errno != ENOENT) return false;
    // Its folder is missing: made again, or the reason it cannot be made is
    // the one to give, not the open that followed.
    if (makeDirs(path, false) != 0 && errno != EEXIST) return false;
    if (!file.open()) return false;
  }
  if (std::fwrite(text.data(), 1, text.size(), file.file()) != text.size()) return false;
  return file.commit();
}

bool Gaps::save() {
  char path[kFilePathSize];
  if (!gapsFilePath(path)) return false;
  return writeFileText(path, fileText());
}

bool Gaps::takeSaveDue() {
  const bool due = _saveDue;
  _saveDue = false;
  return due;
}

void Gaps::takeGaps(Gaps& other) {
  for (auto& gap : other._gaps) _gaps.push_back(std::move(gap));
  other._gaps.clear();
}

void Gaps::load() {
  char path[kFilePathSize];
  if (!gapsFilePath(path)) return;
  FILE* f = fopenForRead(path);
  if (f == nullptr) {
    if (isRefusedEntry(errno)) {
      printMsg("Gaps.load(), %s: %s, left alone\n", path, openErrorText(errno));
    }
    return;
  }
  char line[kReadSize];
  int unknownTypes = 0;
  int overLong = 0;
  int nulLines = 0;
  for (int reads = 0; reads < kMaxLines; ++reads) {
    const ReadResult got = readLine(f, line);
    if (got == ReadResult::kEnd) break;
    if (got == ReadResult::kOverLong) {
      ++overLong;
      continue;
    }
    if (got == ReadResult::kNul) {
      ++nulLines;
      continue;
    }
    if (std::strlen(line) < kMinLineChars) continue;
    auto gap = std::make_unique<Gap>(line);
    if (gap->getType() < BLDTRI || gap->getType() > DLFILE) {
      ++unknownTypes;  // no step of the pop order takes it: it would block the list for ever
      continue;
    }
    if (gap->getType() == DLFILE) {
      // The line keeps no file name: it would fetch "" into "/".
      printMsg("Gaps.load(), %s: DLFILE line dropped, it names no file\n", _recorderId);
      continue;
    }
    if (gap->_start < 0 || gap->_end < 0 || gap->_start > kLatestTime || gap->_end > kLatestTime) {
      printMsg("Gaps.load(), %s: line with impossible times dropped\n", _recorderId);
      continue;
    }
    gap->_end += 60;
    add(std::move(gap), nullptr);
  }
  std::fclose(f);
  if (unknownTypes > 0) {
    printMsg("Gaps.load(), %s: %d lines of unknown gap types dropped\n", _recorderId, unknownTypes);
  }
  if (overLong > 0) {
    printMsg("Gaps.load(), %s: %d over-long lines skipped\n", _recorderId, overLong);
  }
  if (nulLines > 0) {
    printMsg("Gaps.load(), %s: %d lines holding a NUL byte skipped\n", _recorderId, nulLines);
  }
}

time_t Gaps::getFileTime() const {
  char path[kLastTimePathSize];
  if (!lastTimeFilePath(path, _recorderId)) return 0;
  FILE* f = fopenForRead(path);
  if (f == nullptr) {
    if (isRefusedEntry(errno)) {
      printMsg("Gaps::getFileTime(), %s: %s, left alone\n", path, openErrorText(errno));
    }
    return 0;
  }
  char text[32];  // a decimal time and some white space fit well
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text) {
    printMsg("Gaps::getFileTime() fscanf fail scanlen=%d\n", n == 0 ? -1 : 0);
    return 0;
  }
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0' || n == sizeof text - 1) {
    printMsg("Gaps::getFileTime(), %s: not a decimal time\n", path);
    return 0;
  }
  return static_cast<time_t>(value);
}

void Gaps::dump(Log* log) {
  if (log == nullptr && printFlag.load() == 0) return;  // nowhere to go
  char text[Gap::kTextSize];
  if (log != nullptr) {
    Log::logf(log, "--- Gap List %s ---", _recorderId);
    for (const auto& gap : _gaps) Log::logf(log, "%s", gap->describe(text));
    Log::logf(log, "----   End   ----\n\n");
    return;
  }
  printMsg("\n--- Gap List %s ---\n", _recorderId);
  for (const auto& gap : _gaps) printMsg("%s\n", gap->describe(text));
  printMsg("----   End   ----\n\n");
}
