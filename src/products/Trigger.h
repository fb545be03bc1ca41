#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "naming/ArchiveFile.h"
#include "shared/folders.h"

class Log;
class MorvathPacket;

// "<code> <name>" of a trigger type ("4 STALTA TRIGGER", "12 12",
// "20 UNKNOWN"), at most 30 characters. Returns out.
constexpr std::size_t kTriggerTypeTextSize = 31;
char* triggerTypeText(char (&out)[kTriggerTypeTextSize], int type);

// Trigger types that restart the interval rule (3, 4, 5, 7 and the relayed
// 8), and those relayed to the other stations of the network (3, 4, 5, 7).
bool isThresholdTrigger(int type);
bool isRelayedTrigger(int type);

// A trigger report's microseconds field outside 0..999999 (a u32 of 1000000
// or more, negative when read as int) is held at 999999, so a time line's
// milliseconds stay 0..999 and a path's six digits stay six.
int clampTriggerMicros(long long usec);

// One session's trigger handling: which trigger reports of the recorder are
// accepted (a minimum spacing, restarted by threshold triggers), the XML
// record of each accepted trigger in the trigger archive (and beside the
// minute files when those are not zipped), at most one peak record after
// each threshold trigger, and the relay of seismic triggers to the other
// connected recorders of the network as packet-text files in their upload
// folders. It also keeps the templates that name the trigger zips.
//
// Used on its session's connection thread. The session's trigger zip thread
// reads only what init set: the trigger-wave templates, and the record
// template through findSecTrigFiles, which works on a copy of it; so those
// searches may run while the session writes records.
class Trigger {
 public:
  static constexpr std::size_t kPathSize = 200;           // record paths: 199 characters
  static constexpr std::size_t kRecordSize = 399;         // record texts: 398 characters
  static constexpr std::size_t kBroadcastTextSize = 79;   // broadcast texts: 78 characters
  static constexpr std::size_t kUploadFolderSize = 199;   // 198 characters
  static constexpr std::size_t kBroadcastPathSize = 239;  // 238 characters
  static constexpr int kKeepSeconds = 604800;             // trigger archive retention
  static constexpr int kRecordAgeSeconds = 300;           // record files are dated back this far
  static constexpr int kBroadcastAgeSeconds = 10000;      // so the receiver sends them at once
  static constexpr int kDefaultMinInterval = 15;          // seconds; sessions set 10
  static constexpr uint8_t kNoTriggerYet = 99;

  // No templates: records are not written until init; trigger-wave
  // archives disabled.
  Trigger();
  Trigger(const Trigger&) = delete;
  Trigger& operator=(const Trigger&) = delete;

  // Where messages go; borrowed, may be null (silent). The session's Log
  // outlives the object.
  void setLog(Log* log) { _log = log; }
  // The record template when given (retention 604800 s); each non-empty
  // trigger-wave template, enabled. extra1 and extra2 are the minute-file
  // archives that also get ".trig.xml" copies, or null; borrowed, they must
  // outlive this object (both belong to the same session).
  void init(const char* xmlTemplate, const char* waveTemplate1, const char* waveTemplate2,
            ArchiveFile* extra1, ArchiveFile* extra2);

  // Applies the interval rule to a TRIGGER packet and writes the record of
  // an accepted one. A last trigger time in the future (the clock went
  // back) counts as an interval passed. A packet that does not hold a
  // trigger record changes nothing and gives false (logged). Logs a
  // rejection.
  bool processTrigger(const MorvathPacket& packet, const char* network, const char* station,
                      const char* location, const char* channel, uint32_t serial);
  // Writes the trigger record of time t (Unix seconds) and usec into the
  // record archive and each enabled extra archive. Logs each write; the
  // result is that of the last write.
  bool writeTrig(const char* network, const char* station, const char* location,
                 const char* channel, uint32_t serial, const char* typeText, time_t t, int usec);
  // The peak record that follows a threshold trigger; only the first peak
  // after each trigger record is written ("No Threshold Trigger. Peak Trig
  // ignored" otherwise). Logs as writeTrig.
  bool writePeakTrig(const char* network, const char* station, const char* location,
                     const char* channel, uint32_t serial, float peak, const char* units, time_t t,
                     int usec);

  // Record writers that need no object (the monitor folder uses them too).
  // Codes, type text and units are XML-escaped; tm is UTC. Each appends the
  // record to path with appendRecord.
  static bool writeTriggerRecord(const char* path, const char* network, const char* station,
                                 const char* location, const char* channel, const char* typeText,
                                 const tm& tm, int usec, Log* log);
  static bool writePeakRecord(const char* path, const char* network, const char* station,
                              const char* location, const char* channel, float peak,
                              const char* units, const tm& tm, int usec, Log* log);
  // Appends text to path (mode 0666, dated now - 300 s). True only when the
  // whole text was written and the file closed; a failed append is cut back
  // off the file. Logs text and failures on log (may be null).
  static bool appendRecord(const char* path, const char* text, Log* log);

  // The record texts, cut at 398 characters. Returns out.
  static char* triggerRecordText(char (&out)[kRecordSize], const char* network, const char* station,
                                 const char* location, const char* channel, const char* typeText,
                                 const tm& tm, int usec);
  static char* peakRecordText(char (&out)[kRecordSize], const char* network, const char* station,
                              const char* location, const char* channel, float peak,
                              const char* units, const tm& tm, int usec);

  // Relays an accepted trigger of type 3, 4, 5 or 7 as the packet text
  // "[8A stream n\n]81-[t][us][ch][00][00][08]" into "<uploadDir><name>/
  // <t>.trig.pkt" for each name of names except self. Only names of the
  // marker form "<station>.<serial as 8 lower-case hex digits>" get a file;
  // others are logged and skipped, as is a name whose folder is a link (no
  // file is written through a link either). Each file is written whole and
  // then dated now - 10000 s, or removed. Returns the number of files written.
  int broadcast(const MorvathPacket& packet, const NameList& names, const char* self,
                int streamSeconds, Log* log);
  // The packet text of a broadcast for a trigger record; false when the
  // packet holds none.
  bool broadcastText(const MorvathPacket& packet, int streamSeconds,
                     char (&out)[kBroadcastTextSize]) const;

  // now - last threshold trigger < seconds; false when that trigger lies in
  // the future (the clock went back), as the interval rule counts it.
  bool triggeredWithin(int seconds) const;

  // Record files found around tm (each second from tm - before to tm +
  // after), and in the minute of tm; appended to list, which is returned
  // in size. Safe on another thread while records are written.
  int findSecTrigFiles(NameList& list, const char* network, const char* station, uint32_t serial,
                       const tm& tm, int before, int after, Log* log) const;
  int findTrigFiles(NameList& list, const char* network, const char* station, uint32_t serial,
                    const tm& tm, Log* log) const;

  // The templates of the trigger zips (index 0 or 1). Their enabled switch is
  // set by the session at init; the zip thread copies the template.
  const ArchiveFile& getWaveArchive(int index) const { return _waveArchive[index != 0 ? 1 : 0]; }
  void setWaveEnabled(int index, bool enabled) {
    _waveArchive[index != 0 ? 1 : 0].setEnabled(enabled);
  }
  const ArchiveFile& getXmlArchive() const { return _xmlArchive; }

  void setTrigBackfill(bool on) { _trigBackfill = on ? 1 : 0; }
  bool getTrigBackfill() const { return _trigBackfill != 0; }
  void setBroadcast(bool on) { _broadcast = on ? 1 : 0; }
  bool getBroadcast() const { return _broadcast != 0; }
  void setMinInterval(int seconds) { _minInterval = seconds; }
  int getMinInterval() const { return _minInterval; }
  // The session restarts the interval when it asks the recorder to stream.
  void setLastTrigTime(time_t t) { _lastTrigTime = t; }
  time_t getLastTrigTime() const { return _lastTrigTime; }
  int getLastTrigType() const { return _lastTrigType; }
  // When the last relay was written (0 before any); informational only.
  time_t getLastBroadcast() const { return _lastBroadcast; }
  bool isThresholdWritten() const { return _thresholdWritten != 0; }
  const char* getPath() const { return _path; }

 private:
  // The record path of archive for t into _path; "" when none results.
  const char* composePath(ArchiveFile& archive, const char* network, const char* station,
                          uint32_t serial, const tm& tm, int usec, const char* suffix);
  // Composes the record path into _path for the record archive, then for
  // each enabled extra archive, and calls write(isRecordArchive) for each
  // path composed. The result is that of the last write.
  template <typename Write>
  bool writeEachArchive(const char* caller, const char* network, const char* station,
                        uint32_t serial, const tm& when, int usec, Write write);

  Log* _log = nullptr;                                 // borrowed
  ArchiveFile _xmlArchive;                             // trigger records, ".xml"
  ArchiveFile _waveArchive[2];                         // trigger zips
  ArchiveFile* _extraArchive[2] = {nullptr, nullptr};  // borrowed minute-file archives
  uint8_t _trigBackfill = 0;                           // chooses the broadcast text
  uint8_t _broadcast = 0;                              // the session relays when set
  time_t _lastTrigTime = 0;                            // last accepted threshold trigger
  uint8_t _lastTrigType = kNoTriggerYet;               // type of the last accepted trigger
  time_t _lastBroadcast = 0;                           // last relay written; never holds one back
  uint8_t _thresholdWritten = 0;                       // a record waits for its peak record
  int _minInterval = kDefaultMinInterval;              // seconds between accepted triggers
  char _path[kPathSize] = {};                          // the record path last composed
};
