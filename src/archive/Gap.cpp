#include "archive/Gap.h"

#include <climits>
#include <cstdlib>

#include "shared/Clock.h"
#include "shared/calendar.h"
#include "shared/fixedText.h"

namespace {

const char* const kTypeNames[] = {"BLDTRI", "DLTRIG", "REQHIS", "DELHIS", "DLREQU", "UPLREQ",
                                  "DLBACK", "DLFILE", "EIGHT ", "NINE  ", "ALMOST ", "LAST  "};

// "%Y%m%d_%H%M_%S" of t in UTC; times not above 0 read as the start of 1970.
void compactUtc(char (&out)[20], time_t t) {
  tm utc;
  gmtimeSafe(&utc, t > 0 ? t : 0);
  if (strftime(out, sizeof out, "%Y%m%d_%H%M_%S", &utc) == 0) out[0] = '\0';
}

// Reads up to four decimal numbers separated by white space, as sscanf
// would, but without its undefined overflow: a number out of range is
// clamped. Returns how many were read.
int readNumbers(const char* line, long long (&values)[4]) {
  int count = 0;
  const char* p = line;
  while (count < 4) {
    char* end = nullptr;
    const long long value = std::strtoll(p, &end, 10);
    if (end == p) break;
    values[count++] = value;
    p = end;
  }
  return count;
}

}  // namespace

Gap::Gap(const char* name, const char* dest)
    : _type(DLFILE), _name(name == nullptr ? "" : name), _dest(dest == nullptr ? "" : dest) {
  const time_t due = clockNowSeconds() - 1;
  _popTime = due;
  _start = due;
  _end = due;
}

Gap::Gap(time_t start, time_t end, int type) : _type(type), _start(start), _end(end) {
  if (isMinuteType()) {
    _start = start / 60 * 60;
    const time_t lastMinute = end / 60 * 60;
    _end = lastMinute + 59;
    _popTime = lastMinute + 60;
  } else {
    _popTime = end;
  }
}

Gap::Gap(const char* line) {
  long long values[4] = {0, 0, 0, 0};
  const int count = readNumbers(line == nullptr ? "" : line, values);
  _start = static_cast<time_t>(values[1]);
  _end = static_cast<time_t>(values[2]);
  if (count == 4) {
    _type = values[3] < INT_MIN ? INT_MIN : values[3] > INT_MAX ? INT_MAX : static_cast<int>(values[3]);
  }
  _popTime = _end;  // the first number of the line is not used
}

const char* Gap::typeName(int type) {
  if (type < 0) return kTypeNames[10];
  if (type > kGapNoType) return kTypeNames[kGapNoType];
  return kTypeNames[type];
}

void Gap::clampType() {
  if (_type < 0) _type = 10;
  if (_type > kGapNoType) _type = kGapNoType;
}

char* Gap::describe(char (&buf)[kTextSize]) {
  clampType();
  char pop[20];
  char start[20];
  char end[20];
  compactUtc(pop, _popTime);
  compactUtc(start, _start);
  compactUtc(end, _end);
  formatCut(buf, sizeof buf, "%s pop:%s %s->%s", typeName(_type), pop, start, end);
  return buf;
}

char* Gap::toLine(char (&buf)[kTextSize]) {
  clampType();
  char pop[20];
  char start[20];
  char end[20];
  formatTimeUtc(pop, _popTime);
  formatTimeUtc(start, _start);
  formatTimeUtc(end, _end);
  formatCut(buf, kLineChars + 1, "%ld %ld %ld %d    #%s  %s  %s  %s", static_cast<long>(_popTime),
            static_cast<long>(_start), static_cast<long>(_end), _type, pop, start, end, typeName(_type));
  return buf;
}

bool Gap::equals(const Gap& other) const {
  // Two file gaps made in one second differ by what they fetch.
  return _type == other._type && _popTime == other._popTime && _start == other._start &&
         _end == other._end && _name == other._name && _dest == other._dest;
}

bool Gap::touches(const Gap& other) const {
  return _type == other._type && other._start <= _end + 1 && _start <= other._end + 1;
}

void Gap::merge(const Gap& other) {
  if (other._popTime > _popTime) _popTime = other._popTime;
  if (other._start < _start) _start = other._start;
  if (other._end > _end) _end = other._end;
}
