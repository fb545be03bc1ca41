#include "server/QhProps.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "naming/ArchiveFile.h"
#include "shared/hubGlobals.h"
#include "shared/operatorNotice.h"
#include "shared/printing.h"

namespace {

bool isLxsuiteMode(int mode) {
  return mode == kRunModeTavorin || mode == kRunModeWinService;
}

constexpr int kDefaultPort = 58772;
constexpr std::size_t kShownValueChars = 40;  // a refused value is shown cut to this

// A whole decimal number, blanks around it allowed; beyond long saturates.
bool readWhole(const std::string& text, long* out) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(start, &end, 10);
  if (end == start) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') return false;
  *out = n;
  return true;
}

std::string shown(const std::string& value) {
  return value.size() > kShownValueChars ? value.substr(0, kShownValueChars) + "..." : value;
}

bool isIllegalIndex(int index) {
  if (static_cast<unsigned>(index) <= 1) return false;
  printMsg("Illegal archive Index=%d", index);
  return true;
}

}  // namespace

const char* QhProps::archiveTemplate(int mode) {
  if (isLxsuiteMode(mode)) return "%U/lxsuitefiles/DataArchive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S";
  if (mode == kRunModePi) return "/%USB/archive/%S/%Y/%M/%D/%Y%M%D_%H%m_%S";
  return "archive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S";
}

const char* QhProps::trigWaveTemplate(int mode) {
  if (isLxsuiteMode(mode)) {
    return "%U/lxsuitefiles/DataArchive/triggers/%S/%Y/%M/%D/%Y%M%D_%H%m_%s_%S";
  }
  if (mode == kRunModePi) return "%USB/triggers/%S/%Y/%M/%D/%Y%M%D_%H%m_%s_%S";
  return "archive/triggers/%Y/%M/%D/%Y-%M-%D_%H%m_%s_%S";
}

const char* QhProps::trigXmlTemplate(int mode) {
  if (isLxsuiteMode(mode)) {
    return "%U/lxsuitefiles/DataArchive/trigxml/%S/%Y/%M/%D/%Y%M%D_%H%m_%s_%S.trig";
  }
  if (mode == kRunModePi) return "/%USB/trigxml/%S/%Y/%M/%D/%Y-%M-%D_%H%m_%s_%S.trig";
  return "archive/trigxml/%S/%Y/%M/%D/%Y-%M-%D_%H%m_%s_%S.trig";
}

bool QhProps::load(const std::string& path) {
  const bool loaded = PropertyFile::load(path);
  reportRefusedTemplates();
  return loaded;
}

bool QhProps::reload() {
  const bool loaded = PropertyFile::reload();
  reportRefusedTemplates();
  return loaded;
}

int QhProps::reportRefusedTemplates() {
  static const char* const kTemplateKeys[] = {
      "archive1",        "archive2",       "trigwavearchive", "trigwavearchive1",
      "trigwavearchive2", "trigxmlarchive", "extractarchive", "histogramarchive"};
  std::map<std::string, std::string> unsafe;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const char* key : kTemplateKeys) {
      const auto it = find(key);
      if (it != end() && !ArchiveFile::isSafeTemplate(it->second.c_str())) unsafe[key] = it->second;
    }
  }
  std::lock_guard<std::mutex> lock(_refusedMutex);
  for (auto it = _refused.begin(); it != _refused.end();) {
    it = unsafe.count(it->first) == 0 ? _refused.erase(it) : std::next(it);
  }
  for (const auto& kv : unsafe) {
    std::string& reported = _refused[kv.first];
    if (reported == kv.second) continue;
    reported = kv.second;
    operatorNotice(nullptr,
                   "QhProps, template %s=%s refused: its \"..\" path element leads out of the "
                   "folders it names; that archive is off",
                   kv.first.c_str(), kv.second.c_str());
  }
  return static_cast<int>(unsafe.size());
}

std::string QhProps::readPath(const std::string& key, const std::string& def) {
  char value[kValueSize];
  getPath(key, value, def);
  return value;
}

std::string QhProps::getArchivePath(int index) {
  if (isIllegalIndex(index)) return std::string();
  if (index == 0) return readPath("archive1", archiveTemplate(runMode));
  return readPath("archive2", "");
}

std::string QhProps::getTrigWaveArchivePath(int index) {
  if (isIllegalIndex(index)) return std::string();
  if (index == 1) return readPath("trigwavearchive2", "");
  const std::string first = readPath("trigwavearchive1", trigWaveTemplate(runMode));
  return readPath("trigwavearchive", first);
}

std::string QhProps::getTrigXmlArchivePath() {
  return readPath("trigxmlarchive", trigXmlTemplate(runMode));
}

std::string QhProps::getRequestDir() {
  if (isLxsuiteMode(runMode)) return "%U/lxsuitefiles/tavorin/transactions/";
  if (runMode == kRunModePi) return "/mnt/ramdisk/transactions/";
  std::string dir = readPath("requestdir", "transactions/");
  // An empty setting means the working folder, never the file-system root.
  if (dir.empty()) return "./";
  if (dir.back() != '/') {
    if (dir.size() >= kPathChars) dir.resize(kPathChars - 1);
    dir += '/';
  }
  return dir;
}

int QhProps::getArchiveFormat(int index) {
  std::string name = get(index == 0 ? "archive1format" : "archive2format", "miniseed");
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.find("miniseed") != std::string::npos || name.find("ms") != std::string::npos) return 0;
  return name.find("xml") != std::string::npos ? 1 : 0;
}

bool QhProps::getTrigBackfill(int build) {
  if (runMode == kRunModeTavorin) return build <= 4553;
  const int trigBackfill = getInt("trigbackfill", -1);
  if (trigBackfill >= 0) return trigBackfill == 1;
  return getInt("trigchans", 0) == 0;
}

bool QhProps::getSettingCommands() {
  return getInt("settingcommands", 1) == 1;
}

bool QhProps::getSettings() {
  return getInt("settings", 0) == 1;
}

bool QhProps::getZipArchive() {
  return getInt("ziparchive", 1) == 1;
}

bool QhProps::getSerialEnabled() {
  return getInt("serialenabled", 1) == 1;
}

int QhProps::getVerbose() {
  return getInt("verbose", 0);
}

int QhProps::getFilePartWait() {
  return getInt("filepartwait", 300);
}

QhProps::PortRange QhProps::getPortRange() {
  PortRange range;
  struct Key {
    const char* name;
    std::string text;  // as set; empty when missing
    long value = 0;
    bool ok = false;
  };
  Key keys[3] = {{"port", get("port", "")}, {"portlow", get("portlow", "")},
                 {"porthigh", get("porthigh", "")}};
  bool refused = false;
  for (int i = 0; i < 3; ++i) {
    Key& k = keys[i];
    if (k.text.empty()) {
      // Missing: "port" takes 58772, the others the key before them.
      const Key* from = i == 0 ? nullptr : &keys[i - 1];
      k.ok = from == nullptr || from->ok;
      k.value = from == nullptr ? kDefaultPort : from->value;
      if (k.ok) getInt(k.name, static_cast<int>(k.value));  // stores the default
      continue;
    }
    k.ok = readWhole(k.text, &k.value) && k.value >= 1 && k.value <= 65535;
    if (k.ok) continue;
    std::string line = std::string("Bad port range. ") + k.name + "=" + shown(k.text) +
                       " is not a whole number in 1..65535";
    // A bad "port" under a set "portlow" is not used.
    if (i == 0 && !keys[1].text.empty()) {
      line += ": not used, portlow is set";
    } else {
      line += ": no TCP port listens";
      refused = true;
    }
    range.refusals.push_back(line);
  }
  if (refused) return range;
  const long count = keys[2].value - keys[1].value + 1;
  if (count > kMaxListenPorts) {
    range.refusals.push_back("Bad port range. portlow=" + std::to_string(keys[1].value) +
                             " porthigh=" + std::to_string(keys[2].value) + " are " +
                             std::to_string(count) + " ports, more than " +
                             std::to_string(kMaxListenPorts) + ": no TCP port listens");
    return range;
  }
  range.valid = true;
  range.low = static_cast<uint16_t>(keys[1].value);
  range.high = static_cast<uint16_t>(keys[2].value);
  return range;
}

int QhProps::getTimeout(std::string* note) {
  note->clear();
  const std::string text = get("timeout", "");
  long value = 0;
  const bool bad = !text.empty() && (!readWhole(text, &value) || value <= 0);
  {
    // A bad value is noted once, and again after a good one. Below 1 s the
    // watchdog would end every session at once.
    std::lock_guard<std::mutex> lock(_mutex);
    if (!bad) {
      _timeoutNoted.clear();
    } else if (_timeoutNoted != text) {
      _timeoutNoted = text;
      *note = "timeout=" + shown(text) + " is not a whole number of seconds above 0: " +
              std::to_string(kDefaultTimeoutSeconds) + " s used";
    }
  }
  if (text.empty()) return getInt("timeout", kDefaultTimeoutSeconds);  // stores the default
  if (bad) return kDefaultTimeoutSeconds;
  if (value > kMaxTimeoutSeconds) {
    // Seconds times 1000 must fit the watchdog's milliseconds.
    const long shownValue = value > INT_MAX ? INT_MAX : value;
    *note = "timeout " + std::to_string(shownValue) + " clamped to " + std::to_string(kMaxTimeoutSeconds);
    return kMaxTimeoutSeconds;
  }
  return static_cast<int>(value);
}
