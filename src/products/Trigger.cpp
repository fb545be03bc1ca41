/*
 * Records a recorder's trigger reports as small XML records appended to archive files, and relays
 * some triggers into other stations' upload folders. processTrigger decodes a packet and applies
 * the minimum interval unless the previous trigger was a relayed one. It then hands the time and
 * type text to writeTrig, which sets _thresholdWritten. writePeakTrig adds a peak record only
 * while that flag is set, then clears it. Both go through writeEachArchive, which composes each
 * archive's path into the shared _path just before calling the writer, so the writer must read
 * _path at once. broadcast writes one packet text per station marker folder, and the find methods
 * search the XML archive through a private ArchiveFile.
 */
#include "products/Trigger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "link/MorvathPacket.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/calendar.h"
#include "shared/dueTime.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/linkedPath.h"
#include "shared/safeName.h"
#include "shared/xmlEscape.h"

namespace {

constexpr int kRelayedType = 8;  // BROADCAST TRIGGER: a trigger another station relayed
constexpr std::size_t kMarkerStationChars = 6;
constexpr std::size_t kMarkerSerialChars = 8;

// A name of the marker folder, "<station>.<serial %08x>": the station part
// 1 to 6 characters that could name a folder, then eight lower-case hex
// digits. Anything else there was put by someone else.
bool isMarkerName(const std::string& name) {
  // rfind takes the last dot, which must sit at index 1 to 6. For example, "ABC.0012abcd" passes,
  // while "ABCDEFG.0012abcd" (dot at 7) and "ABC.0012ABCD" (upper-case hex) fail.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot > kMarkerStationChars) return false;
  if (name.size() - dot - 1 != kMarkerSerialChars) return false;
  for (std::size_t i = dot + 1; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return isSafePathCode(name.substr(0, dot).c_str());
}

// The time line's fields: "%04d-%02d-%02d %02d%02d %02d.%03d", milliseconds
// being usec / 1000 (whole-number division).
int millisOf(int usec) { return clampTriggerMicros(usec) / 1000; }

}  // namespace

// Writes the number followed by triggerTypeName's text, cut to fit kTriggerTypeTextSize. The cast
// hands a negative type to triggerTypeName as a large unsigned value.
char* triggerTypeText(char (&out)[kTriggerTypeTextSize], int type) {
  formatCut(out, sizeof out, "%d %s", type, triggerTypeName(static_cast<unsigned>(type)));
  return out;
}

// Types 3, 4, 5 and 7 are the ones broadcast passes on; isThresholdTrigger adds kRelayedType, 8.
bool isRelayedTrigger(int type) { return type == 3 || type == 4 || type == 5 || type == 7; }

bool isThresholdTrigger(int type) { return isRelayedTrigger(type) || type == kRelayedType; }

Trigger::Trigger() {
  // Both wave archives start disabled; init enables one only when given a non-empty template.
  _waveArchive[0].setEnabled(false);
  _waveArchive[1].setEnabled(false);
}

void Trigger::init(const char* xmlTemplate, const char* waveTemplate1, const char* waveTemplate2,
                   ArchiveFile* extra1, ArchiveFile* extra2) {
  // The XML archive keeps its current template when none is given, but its type and keep time are
  // always set. kKeepSeconds is turned into whole days, dropping any remainder.
  _xmlArchive.setTemplateIfGiven(xmlTemplate);
  _xmlArchive.setFileType(kFileTypeXml);
  _xmlArchive.setKeepDays(kKeepSeconds / 86400);
  const char* waves[2] = {waveTemplate1, waveTemplate2};
  for (int i = 0; i < 2; ++i) {
    if (waves[i] != nullptr && waves[i][0] != '\0') {
      _waveArchive[i].setTemplate(waves[i]);
      _waveArchive[i].setEnabled(true);
    }
  }
  // Extra archives are stored as given, null included; writeEachArchive skips null and disabled
  // ones.
  _extraArchive[0] = extra1;
  _extraArchive[1] = extra2;
}

bool Trigger::processTrigger(const MorvathPacket& packet, const char* network, const char* station,
                             const char* location, const char* channel, uint32_t serial) {
  TriggerRecord record;
  // A malformed report must not become the last trigger type: after a
  // relayed trigger the next real one would then face the interval test.
  if (!packet.getTrigger(record)) {
    Log::logf(_log, "Trigger rejected. Not a trigger record: type 0x%02x, %d bytes", packet.type,
              static_cast<int>(packet.payloadLen));
    return false;
  }
  const int type = record.type;
  const time_t now = clockNowSeconds();
  // A report that follows a type 8 report, and is not itself type 8, skips the interval test; two
  // type 8 reports in a row are still tested.
  const bool afterRelayed = _lastTrigType == kRelayedType && type != kRelayedType;
  // A last trigger in the future means the clock went back: the interval
  // counts as over, or every trigger would be refused for the step's length.
  if (!afterRelayed && !hasElapsed(now, _lastTrigTime, _minInterval)) {
    Log::logf(_log, "Trigger rejected.  Too early %d<%dsecs", static_cast<int>(now - _lastTrigTime),
              _minInterval);
    return false;
  }
  // Only an accepted report becomes the last type. _lastTrigTime moves only for threshold types,
  // so other types neither start nor restart the interval.
  _lastTrigType = record.type;
  if (isThresholdTrigger(type)) _lastTrigTime = now;
  char typeText[kTriggerTypeTextSize];
  triggerTypeText(typeText, type);
  // The record's seconds go through fromEpoch2000 before writing, and micros outside 0 to 999999
  // become 999999.
  return writeTrig(network, station, location, channel, serial, typeText,
                   fromEpoch2000(record.seconds), clampTriggerMicros(record.micros));
}

const char* Trigger::composePath(ArchiveFile& archive, const char* network, const char* station,
                                 uint32_t serial, const tm& tm, int usec, const char* suffix) {
  // Fills the member _path and returns it, so every call returns the same buffer and the next call
  // overwrites it; an empty result means the archive gave no path.
  _path[0] = '\0';
  archive.getPathAt(_path, sizeof _path, network, station, serial, tm, clampTriggerMicros(usec), suffix, false);
  return _path;
}

template <typename Write>
bool Trigger::writeEachArchive(const char* caller, const char* network, const char* station,
                               uint32_t serial, const tm& when, int usec, Write write) {
  // Ends as the result of the last writer call, so with an extra archive enabled its outcome
  // replaces the XML archive's; false when nothing was written.
  bool result = false;
  // The XML archive goes first with write(true). Each enabled extra archive follows with
  // write(false) and the ".trig.xml" suffix; an extra whose path comes out empty is passed over
  // without a log line.
  if (composePath(_xmlArchive, network, station, serial, when, usec, ".xml")[0] == '\0') {
    Log::logf(_log, "Trigger.%s. _xmlArchive template not set.", caller);
  } else {
    result = write(true);
  }
  for (ArchiveFile* extra : _extraArchive) {
    if (extra == nullptr || !extra->isEnabled()) continue;
    if (composePath(*extra, network, station, serial, when, usec, ".trig.xml")[0] == '\0') continue;
    result = write(false);
  }
  return result;
}

bool Trigger::writeTrig(const char* network, const char* station, const char* location,
                        const char* channel, uint32_t serial, const char* typeText, time_t t,
                        int usec) {
  tm when;
  gmtimeSafe(&when, t);
  return writeEachArchive("writeTrig", network, station, serial, when, usec, [&](bool) {
    // _path here is the path writeEachArchive composed just before this call.
    const bool ok =
        writeTriggerRecord(_path, network, station, location, channel, typeText, when, usec, _log);
    // Set after every attempt, per archive and whether or not it succeeded; this is what lets the
    // next writePeakTrig through.
    _thresholdWritten = 1;
    Log::logf(_log, ok ? "WRITTEN Trigger %s. %s" : "FAIL WRITING Trigger %s. %s", typeText, _path);
    return ok;
  });
}

bool Trigger::writePeakTrig(const char* network, const char* station, const char* location,
                            const char* channel, uint32_t serial, float peak, const char* units,
                            time_t t, int usec) {
  // A peak record needs a trigger record since the last peak. With two peaks after one trigger,
  // the first is written and the second is logged and dropped.
  if (_thresholdWritten == 0) {
    Log::logf(_log, "No Threshold Trigger. Peak Trig ignored");
    return false;
  }
  tm when;
  gmtimeSafe(&when, t);
  const auto write = [&](bool recordArchive) {
    const bool ok =
        writePeakRecord(_path, network, station, location, channel, peak, units, when, usec, _log);
    // Only the log line differs between the XML archive and the extras.
    if (recordArchive) {
      Log::logf(_log, "Peak Trigger. %s", _path);
    } else {
      Log::logf(_log, ok ? "WRITTEN Peak Trigger %s" : "FAIL WRITING Peak Trigger %s", _path);
    }
    return ok;
  };
  const bool result =
      writeEachArchive("writePeakTrig", network, station, serial, when, usec, write);
  // Cleared whether or not any write succeeded.
  _thresholdWritten = 0;
  return result;
}

char* Trigger::triggerRecordText(char (&out)[kRecordSize], const char* network, const char* station,
                                 const char* location, const char* channel, const char* typeText,
                                 const tm& tm, int usec) {
  // Cut to kRecordSize by formatCut, with every text field escaped. Milliseconds follow the
  // seconds: usec 123456 at second 56 shows as 56.123, and an out-of-range usec, clamped first,
  // shows as .999.
  formatCut(out, sizeof out,
            "<trigger>\n"
            "  <station>%s</station>\n"
            "  <network>%s</network>\n"
            "  <location>%s</location>\n"
            "  <channel>%s</channel>\n"
            "  <triggertype>%s</triggertype>\n"
            "  <time>%04d-%02d-%02d %02d%02d %02d.%03d</time>\n"
            "</trigger>\n"
            "\n",
            xmlEscape(station).c_str(), xmlEscape(network).c_str(), xmlEscape(location).c_str(),
            xmlEscape(channel).c_str(), xmlEscape(typeText).c_str(), tm.tm_year + 1900,
            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millisOf(usec));
  return out;
}

char* Trigger::peakRecordText(char (&out)[kRecordSize], const char* network, const char* station,
                              const char* location, const char* channel, float peak,
                              const char* units, const tm& tm, int usec) {
  // Same layout, with the fixed type text "5 MAX" and the peak to six decimals, e.g. 0.25 as
  // 0.250000.
  formatCut(out, sizeof out,
            "<trigger>\n"
            "  <station>%s</station>\n"
            "  <network>%s</network>\n"
            "  <location>%s</location>\n"
            "  <channel>%s</channel>\n"
            "  <triggertype>5 MAX</triggertype>\n"
            "  <peak>%.6f</peak>\n"
            "  <peakunits>%s</peakunits>\n"
            "  <time>%04d-%02d-%02d %02d%02d %02d.%03d</time>\n"
            "</trigger>\n"
            "\n",
            xmlEscape(station).c_str(), xmlEscape(network).c_str(), xmlEscape(location).c_str(),
            xmlEscape(channel).c_str(), static_cast<double>(peak), xmlEscape(units).c_str(),
            tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
            millisOf(usec));
  return out;
}

bool Trigger::writeTriggerRecord(const char* path, const char* network, const char* station,
                                 const char* location, const char* channel, const char* typeText,
                                 const tm& tm, int usec, Log* log) {
  char text[kRecordSize];
  // Formats into a local buffer and leaves opening, cutting back and ageing to appendRecord.
  triggerRecordText(text, network, station, location, channel, typeText, tm, usec);
  return appendRecord(path, text, log);
}

bool Trigger::writePeakRecord(const char* path, const char* network, const char* station,
                              const char* location, const char* channel, float peak,
                              const char* units, const tm& tm, int usec, Log* log) {
  char text[kRecordSize];
  peakRecordText(text, network, station, location, channel, peak, units, tm, usec);
  return appendRecord(path, text, log);
}

bool Trigger::appendRecord(const char* path, const char* text, Log* log) {
  // The text is logged before the path is checked, so the record reaches the log even when no file
  // gets it.
  if (log != nullptr) log->print(text, false);
  if (path == nullptr || path[0] == '\0') {
    Log::logf(log, "Cannot write Trigger path is NULL!\n");
    return false;
  }
  FILE* f = fopenForWrite(path, true);
  if (f == nullptr) {
    Log::logf(log, "Cannot write Trigger file: %s: %s\n", path, openErrorText(errno));
    return false;
  }
  // Where this record starts, so that a failed append can be cut off again
  // and leave the earlier records of the file readable.
  struct stat st;
  // -1 when fstat fails or the path is not a regular file, which turns off the cut-back below.
  const off_t before = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
  const std::size_t len = std::strlen(text);
  bool ok = std::fwrite(text, 1, len, f) == len;
  // fflush runs even after a short write, and both must succeed. errno is saved right after it for
  // the final message, since later calls may change it.
  ok = std::fflush(f) == 0 && ok;
  const int err = errno;
  // Cut back and age through the descriptor, never by name; a new file got
  // its mode where it was made, an existing one keeps its own.
  if (!ok && before >= 0 && ftruncate(fileno(f), before) != 0) {
    Log::logf(log, "Trigger.appendRecord(), cannot cut %s back: %s", path, std::strerror(errno));
  }
  if (ok) {
    // Only a written record moves the file's times kRecordAgeSeconds into the past; futimens's own
    // result is not checked.
    const time_t aged = clockNowSeconds() - kRecordAgeSeconds;
    const timespec times[2] = {{aged, 0}, {aged, 0}};
    futimens(fileno(f), times);
  }
  // A failing fclose also fails the append, but only after the cut-back and ageing steps above
  // have already run.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    Log::logf(log, "Trigger.appendRecord(), cannot write %s: %s", path, std::strerror(err));
    return false;
  }
  return true;
}

bool Trigger::broadcastText(const MorvathPacket& packet, int streamSeconds,
                            char (&out)[kBroadcastTextSize]) const {
  TriggerRecord record;
  // out is emptied first, so a packet with no trigger leaves "" along with false.
  out[0] = '\0';
  if (!packet.getTrigger(record)) return false;
  // The '-' after 81 marks the relayed trigger as a local packet at the
  // receiving session, which then stores it as if its recorder had sent it.
  if (_trigBackfill != 0) {
    // The record's seconds and micros go out as eight hex digits and its channels as two. With
    // backfill off, a stream line carrying streamSeconds comes first.
    formatCut(out, sizeof out, "81-[%08x][%08x][%02x][00][00][08]", record.seconds, record.micros,
              record.channels);
  } else {
    formatCut(out, sizeof out, "8A stream %d\n81-[%08x][%08x][%02x][00][00][08]", streamSeconds,
              record.seconds, record.micros, record.channels);
  }
  return true;
}

int Trigger::broadcast(const MorvathPacket& packet, const NameList& names, const char* self,
                       int streamSeconds, Log* log) {
  TriggerRecord record;
  char text[kBroadcastTextSize];
  // The packet is decoded here for the type and again inside broadcastText; either failure gives
  // 0.
  if (!packet.getTrigger(record) || !broadcastText(packet, streamSeconds, text)) return 0;
  // Only types 3, 4, 5 and 7 are passed on, so a received type 8 report is never broadcast again.
  if (!isRelayedTrigger(record.type)) {
    Log::logf(log, "NO BROADCAST. for: %s", text);
    return 0;
  }
  Log::logf(log, "Broadcast Trigger: <%s> %d", text, static_cast<int>(names.size()));
  const std::size_t len = std::strlen(text);
  int written = 0;
  // Each name is a folder under uploadDir. The return value counts files written, so 0 can mean no
  // names, only skipped names, or only failures.
  for (const std::string& name : names) {
    if (self != nullptr && name == self) {
      Log::logf(log, "Broadcast skipping self = %s", name.c_str());
      continue;
    }
    if (!isMarkerName(name)) {
      // The raw name may hold anything, so it goes through printableCode before logging; the
      // buffer holds the name plus a terminator.
      std::string shown(name.size() + 1, '\0');
      printableCode(name.c_str(), &shown[0], shown.size());
      Log::logf(log, "Broadcast skipping %s: not a station marker name", shown.c_str());
      continue;
    }
    char folder[kUploadFolderSize];
    char file[kBroadcastPathSize];
    // A cut path makes formatCut return false, so a long name is skipped rather than written to a
    // shortened path. The file is named by the trigger's seconds in decimal, e.g. 7000 gives
    // 7000.trig.pkt.
    if (!formatCut(folder, sizeof folder, "%s%s/", uploadDir, name.c_str()) ||
        !formatCut(file, sizeof file, "%s%lu.trig.pkt", folder,
                   static_cast<unsigned long>(record.seconds))) {
      Log::logf(log, "Broadcast skipping %s: upload path too long", name.c_str());
      continue;
    }
    // uploadDir is the operator's and may be a link; a recorder's folder in
    // it is open to every user, and a link there would lead the file out.
    if (isSymbolicLink(folder)) {
      Log::logf(log, "Broadcast skipping %s: upload folder %s is a link", name.c_str(), folder);
      continue;
    }
    // makeDirs's result is not checked; a missing folder shows up as the open failure below.
    makeDirs(folder, true);
    FILE* f = fopenForWrite(file, false);
    if (f == nullptr) {
      Log::logf(log, "Broadcast trigger OPEN FAIL %s", file);
      continue;
    }
    bool ok = std::fwrite(text, 1, len, f) == len;
    ok = std::fflush(f) == 0 && ok;
    // ferror returns the stream's error flag, not errno, so the logged err is that flag, or 1 when
    // only fclose failed.
    const int err = std::ferror(f);
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
      // Not back-dated and not left behind: the receiver would send what it holds.
      Log::logf(log, "Broadcast trigger WRITE FAIL %s err=%d", file, err != 0 ? err : 1);
      removeFile(file);
      continue;
    }
    Log::logf(log, "BROADCAST trigger to file %s", file);
    // Only a complete file is aged and counted, and only then does _lastBroadcast move.
    setFileAge(file, kBroadcastAgeSeconds);
    _lastBroadcast = clockNowSeconds();
    ++written;
  }
  return written;
}

bool Trigger::triggeredWithin(int seconds) const {
  // Only threshold types move _lastTrigTime, so other trigger types never make this true.
  return !hasElapsed(clockNowSeconds(), _lastTrigTime, seconds);
}

int Trigger::findSecTrigFiles(NameList& list, const char* network, const char* station,
                              uint32_t serial, const tm& tm, int before, int after,
                              Log* log) const {
  // A copy of the template, so the search shares no scratch text with the
  // record writers of the session thread.
  if (_xmlArchive.getTemplate()[0] == '\0') return static_cast<int>(list.size());
  ArchiveFile search;
  search.setTemplate(_xmlArchive.getTemplate());
  return search.findSecTrigFiles(list, network, station, serial, tm, before, after, ".xml", log);
}

int Trigger::findTrigFiles(NameList& list, const char* network, const char* station,
                           uint32_t serial, const tm& tm, Log* log) const {
  // Without an XML template the list is left untouched and its current size is returned.
  if (_xmlArchive.getTemplate()[0] == '\0') return static_cast<int>(list.size());
  ArchiveFile search;
  search.setTemplate(_xmlArchive.getTemplate());
  return search.findTrigFiles(list, network, station, serial, tm, ".xml", log);
}

// Negative and too-large values both become 999999 rather than the nearest bound, e.g. -5 and
// 1000000 each give 999999.
int clampTriggerMicros(long long usec) {
  constexpr int kMaxMicros = 999999;
  return usec < 0 || usec > kMaxMicros ? kMaxMicros : static_cast<int>(usec);
}
