#pragma once

#include <cstddef>
#include <ctime>
#include <string>

// The actions a gap asks for. 8 to 11 are place-holders in the name table;
// the gap list uses kGapNoType to mean "no type".
enum GapAction {
  BLDTRI = 0,  // build the trigger zip for the span
  DLTRIG = 1,  // download one minute for a trigger
  REQHIS = 2,  // request the recorder's histogram day file
  DELHIS = 3,  // delete the histogram file on the recorder
  DLREQU = 4,  // download one requested minute
  UPLREQ = 5,  // make a wave file of the span and send it
  DLBACK = 6,  // backfill: download one missing minute
  DLFILE = 7,  // download the named file to the destination
};
constexpr int kGapNoType = 11;

// One pending action the hub owes one recorder: a span of Unix seconds, the
// action, the time from which it may be handed out (its pop time) and, for
// DLFILE, the file to fetch and where to put it. Minute actions (DLTRIG,
// DLREQU, DLBACK) always cover whole minutes.
//
// A gap is used by one thread at a time: the gap table's lock covers gaps
// in a list, and a gap handed out belongs to its caller.
class Gap {
 public:
  static constexpr std::size_t kTextSize = 80;  // describe and toLine buffers
  static constexpr std::size_t kLineChars = 38; // a gaps-file line is cut here

  // A DLFILE gap for the named file, due at once (all times now - 1 s).
  Gap(const char* name, const char* dest);
  // A gap of type over [start, end]. Minute types start at their minute and
  // end at second 59 of the end's minute, due from the minute after; other
  // types keep the span and are due from its end.
  Gap(time_t start, time_t end, int type);
  // A gap from a gaps-file line "pop start end type": start, end and type
  // (0 when missing) as read, the pop time the end as read. No texts.
  explicit Gap(const char* line);
  virtual ~Gap() = default;
  Gap(const Gap&) = delete;
  Gap& operator=(const Gap&) = delete;

  // "<type> pop:<pop> <start>-><end>", times "%Y%m%d_%H%M_%S" UTC, cut at 79.
  char* describe(char (&buf)[kTextSize]);
  // The gaps-file line without line end: "%ld %ld %ld %d    #..." cut at 38
  // characters, so with ten-digit times the four numbers and four blanks.
  char* toLine(char (&buf)[kTextSize]);
  // Same type, pop time, start and end, and the same file texts.
  bool equals(const Gap& other) const;
  // Same type and the spans overlap or meet.
  bool touches(const Gap& other) const;
  // Takes the later pop time, the earlier start and the later end.
  void merge(const Gap& other);
  time_t length() const { return _end - _start; }
  // Not handed out before t: the pop time becomes t when t is later.
  void holdUntil(time_t t) {
    if (t > _popTime) _popTime = t;
  }

  int getType() const { return _type; }
  time_t getPopTime() const { return _popTime; }
  time_t getStart() const { return _start; }
  time_t getEnd() const { return _end; }
  const std::string& getName() const { return _name; }
  const std::string& getDest() const { return _dest; }
  bool isMinuteType() const { return _type == DLTRIG || _type == DLREQU || _type == DLBACK; }
  // A minute the session is asking the recorder for, or whose download
  // waits in memory for the zip worker: it stays in the list (and the gaps
  // file) but is neither handed out again nor merged until let go. Kept in
  // memory only: read back from the file, the minute is due as any other.
  bool isTaken() const { return _asked || _held; }

  // The six-or-seven-character name of a type; out-of-range types read as 10
  // ("ALMOST ") below 0 and 11 ("LAST  ") above 11.
  static const char* typeName(int type);

 private:
  friend class Gaps;  // the list splits a handed-out span and moves loaded ends

  // An out-of-range type becomes 10 or 11 for good.
  void clampType();

  int _type = BLDTRI;
  time_t _popTime = 0;
  time_t _start = 0;
  time_t _end = 0;
  std::string _name;  // DLFILE: the file on the recorder
  std::string _dest;  // DLFILE: the local destination
  bool _asked = false;  // handed out to a download still running
  bool _held = false;   // downloaded, waiting in memory for the zip worker
};
