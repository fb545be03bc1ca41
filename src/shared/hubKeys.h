#pragma once

#include <cstddef>

// The keys of the hub's properties file, listed once: every reader names
// its key through the constants below, and the start-up's check of the file
// (QhProps::checkKeys) takes any key not listed here for one the hub does
// not read. A name ending in '.' stands for every key that starts with it
// (a station's own switch, "backfill.<station>").

// How the hub reads a key's value, for that check.
enum class KeyReading {
  kSwitch,    // a number, on only at 1: anything but 0 or 1 is said
  kNumber,    // a whole number: a value that is none is said
  kTemplate,  // an archive path template (QhProps refuses a ".." element)
  kOther,     // text, hexadecimal, or a number checked where it is read
};

struct HubKey {
  const char* name;
  KeyReading reading;
};

// One row per key: the constant's name, the key, how it is read.
#define QH_HUB_KEYS(KEY)                                   \
  KEY(kPrint, "print", kNumber)                            \
  KEY(kDumpIn, "dumpin", kNumber)                          \
  KEY(kSourceId, "sourceid", kOther)                       \
  KEY(kPort, "port", kOther)                               \
  KEY(kPortLow, "portlow", kOther)                         \
  KEY(kPortHigh, "porthigh", kOther)                       \
  KEY(kTimeout, "timeout", kOther)                         \
  KEY(kVerbose, "verbose", kNumber)                        \
  KEY(kRequestDir, "requestdir", kOther)                   \
  KEY(kArchive1, "archive1", kTemplate)                    \
  KEY(kArchive2, "archive2", kTemplate)                    \
  KEY(kArchive1Format, "archive1format", kOther)           \
  KEY(kArchive2Format, "archive2format", kOther)           \
  KEY(kArchive1Days, "archive1days", kNumber)              \
  KEY(kArchive2Days, "archive2days", kNumber)              \
  KEY(kExtractArchive, "extractarchive", kTemplate)        \
  KEY(kTrigXmlArchive, "trigxmlarchive", kTemplate)        \
  KEY(kTrigWaveArchive, "trigwavearchive", kTemplate)      \
  KEY(kTrigWaveArchive1, "trigwavearchive1", kTemplate)    \
  KEY(kTrigWaveArchive2, "trigwavearchive2", kTemplate)    \
  KEY(kHistogramArchive, "histogramarchive", kTemplate)    \
  KEY(kHistogramEnabled, "histogramenabled", kNumber)      \
  KEY(kHistogramMinutes, "histogramminutes", kNumber)      \
  KEY(kZipArchive, "ziparchive", kSwitch)                  \
  KEY(kSettings, "settings", kSwitch)                      \
  KEY(kSettingCommands, "settingcommands", kSwitch)        \
  KEY(kSerialEnabled, "serialenabled", kSwitch)            \
  KEY(kFilePartWait, "filepartwait", kNumber)              \
  KEY(kTrigBackfill, "trigbackfill", kNumber)              \
  KEY(kTrigChans, "trigchans", kNumber)                    \
  KEY(kBackfill, "backfill", kSwitch)                      \
  KEY(kBackfillHours, "backfillhours", kNumber)            \
  KEY(kStationSettings, "settings.", kSwitch)              \
  KEY(kStationBackfill, "backfill.", kSwitch)              \
  KEY(kMonitorEnabled, "monitorenabled", kSwitch)          \
  KEY(kMonitorDir, "monitordir", kOther)                   \
  KEY(kMonitorNumFiles, "monitornumfiles", kNumber)        \
  KEY(kRingEnabled, "ringenabled", kSwitch)                \
  KEY(kFlash, "flash", kNumber)                            \
  KEY(kFlashEnabled, "flashenabled", kSwitch)              \
  KEY(kFlashInterval, "flashinterval", kNumber)            \
  KEY(kOverwriteStationXml, "overwritestationxml", kSwitch) \
  KEY(kBroadcast, "broadcast", kSwitch)                    \
  KEY(kTrigWavePreSecs, "trigwavepresecs", kNumber)        \
  KEY(kTrigWavePostSecs, "trigwavepostsecs", kNumber)      \
  KEY(kTrimTrigFile, "trimtrigfile", kSwitch)              \
  KEY(kTrigWaveEnabled, "trigwaveenabled", kSwitch)        \
  KEY(kTrigWaveEnabled1, "trigwaveenabled1", kSwitch)      \
  KEY(kTrigWaveEnabled2, "trigwaveenabled2", kSwitch)      \
  KEY(kFixGaps, "fixgaps", kSwitch)

namespace hubKey {
#define QH_HUB_KEY_NAME(id, key, reading) inline constexpr char id[] = key;
QH_HUB_KEYS(QH_HUB_KEY_NAME)
#undef QH_HUB_KEY_NAME

#define QH_HUB_KEY_ROW(id, key, reading) HubKey{id, KeyReading::reading},
inline constexpr HubKey kAll[] = {QH_HUB_KEYS(QH_HUB_KEY_ROW)};
#undef QH_HUB_KEY_ROW
}  // namespace hubKey
