/*
 * Keeps the hub's copy of one recorder's settings: LastPeak turns a "last_peak" text into value,
 * channel and time, and SsFile fills the JsonFile key map from "key=value" replies (parseLine) or
 * from disk (load). extract() turns the map's texts into typed fields, so the getters reflect the
 * last extract(), which load() runs after a whole read. The map is written out as the full
 * settings.ss, as a minimal .ss of four keys, or as a StationXML response document. The channel
 * counters read the "storing_" and "tele_" switch keys straight from the map.
 */
#include "products/SsFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "naming/ChannelNames.h"
#include "products/StationXml.h"
#include "shared/Log.h"
#include "shared/ReplacementFile.h"
#include "shared/calendar.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/keyValueLine.h"
#include "shared/printing.h"
#include "shared/safeName.h"
#include "shared/userFolders.h"

namespace {

constexpr char kReadOnlySuffix[] = " (ro)";
constexpr int kMinCutLength = 6;                // shorter texts keep a " (ro)"
constexpr int kPeakTextSize = 80;               // a "last_peak" text, 79 characters
constexpr int kPeakTimeChars = 19;              // parseTimestamp reads this much of the time
constexpr int kMaxGainCode = 6;                 // "gain" 0..6 selects 1..64
constexpr int kMinFolderLength = 10;            // a recorderId: station, '.', 8 hex digits
constexpr std::size_t kSettingsPathSize = 200;  // 199 characters
constexpr std::size_t kMinimalPathSize = 128;   // 127 characters
constexpr std::size_t kResponsePathSize = 200;  // 199 characters
constexpr std::size_t kCopyPathSize = 36;       // 35 characters
constexpr char kCopyFolder[] = "/lxsuite/response";
constexpr int kNoSetting = -888;  // default of the channel switches

// The first word of text after any blanks into out (cut to size - 1), and
// where the blank that ends it lies (or the end of text).
const char* nextWord(const char* text, char* out, std::size_t size) {
  while (*text == ' ') ++text;
  // Only a blank ends a word, not a tab. Example: "  1.5 HHZ …" skips two blanks, finds the blank
  // after "1.5" (n = 3), copies "1.5" and returns that blank, which the next call skips. A word of
  // size characters or more is cut to size - 1, so size must be at least 1.
  const char* end = std::strchr(text, ' ');
  if (end == nullptr) end = text + std::strlen(text);
  const std::size_t n = static_cast<std::size_t>(end - text);
  const std::size_t kept = n < size ? n : size - 1;
  std::memcpy(out, text, kept);
  out[kept] = '\0';
  return end;
}

}  // namespace

void LastPeak::clear() {
  value = 0.0f;
  channel[0] = '\0';
  time = 0;
}

bool LastPeak::parse(const char* text) {
  clear();
  if (text == nullptr) return false;
  char valueText[kPeakTextSize];
  char channelText[kPeakTextSize];
  const char* p = nextWord(text, valueText, sizeof valueText);
  p = nextWord(p, channelText, sizeof channelText);
  // Only one blank is stepped over here because the time itself holds blanks: the rest of the
  // text, not one word, is the time.
  if (*p == ' ') ++p;  // the blank that ends the channel
  // Every false return leaves the entry as clear() set it.
  if (valueText[0] == '\0' || channelText[0] == '\0' || *p == '\0') return false;
  char timeText[kPeakTimeChars + 1];
  copyCut(timeText, p);
  const time_t t = parseTimestamp(timeText);
  // A value that is not a number reads as 0 and the entry still counts as parsed.
  value = static_cast<float>(std::atof(valueText));
  copyCut(channel, channelText);
  // Unreadable fields give a time before 1970; the field holds only later ones.
  time = t < 0 ? 0 : (t > static_cast<time_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(t));
  return true;
}

SsFile::SsFile() : JsonFile(kBufferSize) {
  _firstKey = "format";
  _values["format"] = "quarnelmeta";  // directly: a fresh mirror is not changed
}

SsFile::~SsFile() = default;

bool SsFile::set(const std::string& key, const std::string& value) { return JsonFile::set(key, value); }

bool SsFile::parseLine(const char* line) {
  if (line == nullptr) return false;
  std::size_t len = std::strlen(line);
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
  if (len > static_cast<std::size_t>(kMaxReplyLength)) return false;
  char key[kKeyValueKeySize];
  char value[kKeyValueValueSize];
  if (!parseKeyValue(line, key, value, 0)) return false;
  // Only the exact lower-case text "nil" erases.
  if (std::strcmp(value, "nil") == 0) {
    erase(key);  // the recorder dropped the setting; not a change to save
  } else {
    put(key, value);
  }
  return true;
}

bool SsFile::writeKey(FILE* file, const std::string& key) { return JsonFile::writeKey(file, key); }

bool SsFile::writePair(FILE* file, const std::string& key, const char* value) {
  // A value that already starts with a quote is passed on as it is, so it is never quoted twice. A
  // null value goes to the base unchanged.
  if (value != nullptr && key == "serial" && value[0] != '"') {
    // All-digit serials would otherwise be written bare and read as numbers.
    const std::string quoted = "\"" + std::string(value) + "\"";
    return JsonFile::writePair(file, key, quoted.c_str());
  }
  return JsonFile::writePair(file, key, value);
}

bool SsFile::shouldWrite() {
  // The countdown starts at 1: the first call only lowers it to 0 and answers false, and the
  // second resets it and answers _dirty. So calls 2, 4, 6 … report the flag.
  if (_writeCountdown < 1) {
    _writeCountdown = 1;
    return _dirty;
  }
  --_writeCountdown;
  return false;
}

bool SsFile::getString(const std::string& key, char* buffer, int size) const {
  if (!JsonFile::getString(key, buffer, size)) return false;
  // The length counts the whole copy, suffix included: "ab (ro)" (7 characters) becomes "ab",
  // while a bare " (ro)" (5) stays. Everything after the first " (ro)" goes with it.
  if (std::strlen(buffer) >= static_cast<std::size_t>(kMinCutLength)) {
    char* suffix = std::strstr(buffer, kReadOnlySuffix);
    if (suffix != nullptr) *suffix = '\0';
  }
  return true;
}

bool SsFile::writeMinimal(const char* folder, const char* name) {
  if (folder == nullptr || name == nullptr || name[0] == '\0' || !isSafePathCode(name)) {
    printMsg("SsFile.writeMinimal(), refused name [%s]\n", name == nullptr ? "" : name);
    return false;
  }
  char path[kMinimalPathSize];
  if (!formatCut(path, sizeof path, "%s/%s.ss", folder, name)) {
    printMsg("SsFile.writeMinimal(), path too long: %s/%s.ss\n", folder, name);
    return false;
  }
  makeDirs(path, false);
  ReplacementFile out(path);
  if (!out.open()) {
    printMsg("SsFile.writeMinimal(), cannot create %s: %s\n", path, std::strerror(errno));
    return false;
  }
  // Written in this order, each through writePair so the serial gets its quotes; keys missing from
  // the map are left out.
  const char* const keys[] = {"format", "sitename", "serial", name};
  for (const char* key : keys) {
    const auto it = _values.find(key);
    if (it != _values.end()) writePair(out.file(), it->first, it->second.c_str());
  }
  if (!out.commit()) {
    printMsg("SsFile.writeMinimal(), cannot write %s: %s\n", path, std::strerror(errno));
    return false;
  }
  return true;
}

bool SsFile::load(const std::string& path) {
  // When the load reports a partial read, the typed fields keep their previous values.
  const bool whole = JsonFile::load(path);
  if (whole) {
    parseBuffer();
    extract();
  }
  return whole;
}

void SsFile::extract() {
  // Reset first, so a missing gain or a code outside 0..6 gives 1. Example: gain 3 gives 1 << 3 =
  // 8.
  _gainFactor = 1.0f;
  const int gain = getInt("gain", 0);
  if (gain >= 0 && gain <= kMaxGainCode) _gainFactor = static_cast<float>(1 << gain);

  getString("sitename", _siteName, static_cast<int>(sizeof _siteName));
  getString("network_code", _networkCode, static_cast<int>(sizeof _networkCode));
  // Without a serial the text is "00000000", which reads below as serial number 0.
  if (!getString("serial", _serial, static_cast<int>(sizeof _serial))) copyCut(_serial, "00000000");

  _cpv = getFloat("cpv", 838860.8f);
  _sensitivity = getFloat("sens", 1.0f);
  // Each later key overrides the one before: custom_sensitivity_A_0 wins over custom_sensitivity,
  // which wins over sens. Channel B defaults to the main result.
  _sensitivity = getFloat("custom_sensitivity", _sensitivity);
  _sensitivity = getFloat("custom_sensitivity_A_0", _sensitivity);
  _sensitivityB = getFloat("custom_sensitivity_B", _sensitivity);

  char* end = nullptr;
  // Cleared so that only this conversion's overflow can count as ERANGE.
  errno = 0;
  // Read as hexadecimal up to the first character that is not a hex digit: "12AB-x" gives 0x12AB =
  // 4779, while "xyz" reads nothing and gives 0.
  const unsigned long serial = std::strtoul(_serial, &end, 16);
  if (end == _serial) {
    _serialNumber = 0;
  } else {
    // A 32-bit field: longer texts read as the largest serial, as a 32-bit long would.
    _serialNumber = serial > UINT32_MAX || errno == ERANGE ? UINT32_MAX : static_cast<uint32_t>(serial);
  }
  _buildNumber = getInt("build_number", -1);
  // Without "gain_A_0" this takes the factor worked out from "gain".
  _gainA0 = getFloat("gain_A_0", _gainFactor);

  getString("unit", _unit, static_cast<int>(sizeof _unit));
  getString("unit_B", _unitB, static_cast<int>(sizeof _unitB));

  _vSupply = getFloat("v_supply", 0.0f);
  _temperature = getFloat("temperature", 0.0f);
  _sats = getInt("sats", 0);
  _longitude = getFloat("long", 0.0f);
  _latitude = getFloat("lat", 0.0f);
  _altitude = getFloat("alt", 0.0f);
  _cardFreePc = getFloat("card_free_pc", 0.0f);

  const char* const peakKeys[kPeaks] = {"last_peak 0", "last_peak 1"};
  for (int i = 0; i < kPeaks; ++i) {
    _lastPeaks[i].clear();
    // Starts empty, so if the lookup leaves nothing in text the entry stays cleared. The " (ro)"
    // cut of getString applies here too.
    char text[kPeakTextSize] = {};
    getString(peakKeys[i], text, static_cast<int>(sizeof text));
    if (text[0] != '\0') _lastPeaks[i].parse(text);
  }
}

bool SsFile::writeSettings(const char* folder, Log* log) {
  // A short folder is refused quietly, without a log line.
  if (folder == nullptr || std::strlen(folder) < static_cast<std::size_t>(kMinFolderLength)) return false;
  if (!isSafePathCode(folder)) {
    Log::logf(log, "SsFile.writeSettings(), refused folder name: not a safe file name");
    return false;
  }
  char path[kSettingsPathSize];
  // No separator goes between downloadDir and folder, so downloadDir must end with one.
  if (!formatCut(path, sizeof path, "%s%s/%s", downloadDir, folder, "settings.ss")) {
    Log::logf(log, "SsFile.writeSettings(), path too long: %s%s/settings.ss", downloadDir, folder);
    return false;
  }
  Log::logf(log, "Writing %s", path);
  if (write(path)) return true;
  Log::logf(log, "SsFile.writeSettings(), cannot write %s: %s", path, openErrorText(errno));
  return false;
}

bool SsFile::writeStationXmlResponse(const ChannelNames& channels, bool force) {
  // The site name is read again from the map here, cut to 7 characters, rather than taken from the
  // last extract().
  getString("sitename", _siteName, static_cast<int>(sizeof _siteName));
  if (_siteName[0] == '\0') return false;
  if (!isSafePathCode(_siteName)) {
    // The site name becomes a file name; "../../a" would leave the folder.
    printMsg("SsFile.writeStationXmlResponse(), site name is not a safe file name; no response document\n");
    return false;
  }
  const char* root = baseDir;
  if (runMode == kRunModePi) {
    root = ramDiskDir;
  } else if (runMode == kRunModeTavorin || runMode == kRunModeWinService) {
    root = lxsuiteRoot;
  }
  char path[kResponsePathSize];
  if (!formatCut(path, sizeof path, "%s/response/%s.xml", root, _siteName)) {
    printMsg("SsFile.writeStationXmlResponse(), path too long: %s/response/%s.xml\n", root, _siteName);
    return false;
  }
  makeDirs(path, false);
  // Only a result of 1 counts as written; the copy below does not change the result.
  const bool written = StationXml::writeStationXml(path, *this, channels) == 1;

  if (isDirectory(kCopyFolder)) {
    char copy[kCopyPathSize];
    // Kept as the recorders' viewers expect: without force the copy is only
    // made when the response file itself is missing.
    if (formatCut(copy, sizeof copy, "%s/%s.xml", kCopyFolder, _siteName) &&
        (force || !isRegularFile(path))) {
      StationXml::writeStationXml(copy, *this, channels);
    }
  }
  return written;
}

bool SsFile::hasChannel4() const {
  std::string value;
  // Up to 32 characters are read as a decimal number. "1" gives true, while "0" or "2" give false
  // with no fallback. An empty value, or one not starting with a number, falls back to
  // "location_B_0".
  if (get("ch4_active", value) && !value.empty()) {
    const std::string text = value.substr(0, 32);
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (end != text.c_str()) return n == 1;
  }
  return has("location_B_0");
}

int SsFile::channelCount(const char* prefix) const {
  // The -888 default keeps missing keys from counting. Example: four channels with
  // storing_chan[0], storing_chan[2] and storing_vsum at 1 give 3.
  const int channels = hasChannel4() ? 4 : 3;
  int count = 0;
  char key[kKeyValueKeySize];
  for (int i = 0; i < channels; ++i) {
    formatCut(key, sizeof key, "%s_chan[%d]", prefix, i);
    if (getInt(key, kNoSetting) == 1) ++count;
  }
  formatCut(key, sizeof key, "%s_vsum", prefix);
  if (getInt(key, kNoSetting) == 1) ++count;
  return count;
}

int SsFile::storingChannelCount() const { return channelCount("storing"); }

int SsFile::teleChannelCount() const { return channelCount("tele"); }

bool SsFile::givesTeleChannels() const {
  const int channels = hasChannel4() ? 4 : 3;
  char key[kKeyValueKeySize];
  for (int i = 0; i < channels; ++i) {
    formatCut(key, sizeof key, "tele_chan[%d]", i);
    // Any value other than the default counts, 0 included, so "tele_chan[1]" = 0 still answers
    // true.
    if (getInt(key, kNoSetting) != kNoSetting) return true;
  }
  return getInt("tele_vsum", kNoSetting) != kNoSetting;
}

bool SsFile::getUnit(char* buffer, std::size_t size) const { return copyCutTo(buffer, size, _unit); }

bool SsFile::getUnitB(char* buffer, std::size_t size) const { return copyCutTo(buffer, size, _unitB); }

bool SsFile::getSiteName(char* buffer, std::size_t size) const { return copyCutTo(buffer, size, _siteName); }

bool SsFile::getNetworkCode(char* buffer, std::size_t size) const {
  return copyCutTo(buffer, size, _networkCode);
}

// Indexes outside 0..kPeaks - 1 give the empty answers rather than reading past the array.
float SsFile::getLastPeakValue(int i) const { return i >= 0 && i < kPeaks ? _lastPeaks[i].value : 0.0f; }

const char* SsFile::getLastPeakChannel(int i) const {
  return i >= 0 && i < kPeaks ? _lastPeaks[i].channel : "";
}

uint32_t SsFile::getLastPeakTime(int i) const { return i >= 0 && i < kPeaks ? _lastPeaks[i].time : 0; }
