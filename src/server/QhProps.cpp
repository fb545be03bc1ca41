/*
 * Reads the hub's property file through PropertyFile and turns its values into run-mode-dependent
 * archive templates, paths, switches, the listen port range and the watchdog timeout. Archive
 * templates are checked against a probe ArchiveFile. After loadForStart, settleLoaded keeps a
 * refused template out of each freshly read map, and reportRefusedTemplates tells the operator
 * once per refused value. rememberStartOnly, called at start, records the port, kPrint, kDumpIn
 * and backfill outcomes. Each reload then compares against these and notices every change once,
 * because sessions reload every few seconds.
 */
#include "server/QhProps.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <utility>

#include "naming/ArchiveFile.h"
#include "server/hubStartup.h"
#include "shared/hubGlobals.h"
#include "shared/hubKeys.h"
#include "shared/operatorNotice.h"
#include "shared/printing.h"

namespace {

// Both modes share the lxsuitefiles layout, for the templates and for the request folder.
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
  // A 45-character value shows as its first 40 characters followed by "...".
  return value.size() > kShownValueChars ? value.substr(0, kShownValueChars) + "..." : value;
}

bool isIllegalIndex(int index) {
  // The unsigned cast turns negatives into large values, so this one test lets only 0 and 1
  // through.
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
  reportRefusedTemplates(nullptr);
  return loaded;
}

bool QhProps::reload() {
  const bool loaded = PropertyFile::reload();
  // A non-empty result means the reload was not taken. The notice says the settings in use are
  // kept, and the checks below are skipped.
  const std::string untrusted = untrustedSource();
  {
    std::lock_guard<std::mutex> lock(_startOnlyMutex);
    // Sessions reload every few seconds: said once, not per reload.
    if (!untrusted.empty() && untrusted != _untrustedSaid) {
      operatorNotice(nullptr,
                     "QhProps, %s: not read; the settings in use are kept",
                     untrusted.c_str());
    }
    // Stored even when empty, so after a clean reload the same refusal is told again.
    _untrustedSaid = untrusted;
  }
  if (!untrusted.empty()) return false;
  reportRefusedTemplates(nullptr);
  registerTemplateRoots(*this);
  reportStartOnlyChanges();
  reportBackfillChanges();
  return loaded;
}

std::map<std::string, std::string> QhProps::startOnlyOutcomes() {
  std::map<std::string, std::string> outcomes;
  const PortRange ports = getPortRange();
  std::string text;
  for (const std::string& line : ports.refusals) text += (text.empty() ? "" : "; ") + line;
  // Refusal lines come first, joined by "; ". A valid range with low above high, e.g. portlow=6000
  // and porthigh=5000, gives the "Bad port range" outcome instead of a listen line.
  if (ports.valid && ports.low <= ports.high) {
    text += std::string(text.empty() ? "" : "; ") + "TCP ports " + std::to_string(ports.low) + ".." +
            std::to_string(ports.high) + " listen";
  } else if (ports.valid) {
    text += "Bad port range. portlow=" + std::to_string(ports.low) + " porthigh=" +
            std::to_string(ports.high) + ": no TCP port listens";
  }
  outcomes["ports"] = text;
  for (const char* key : {hubKey::kPrint, hubKey::kDumpIn}) {
    // Any non-zero value counts as 1 here.
    outcomes[key] = std::string(key) + "=" + (getInt(key, 0) != 0 ? "1" : "0");
  }
  return outcomes;
}

void QhProps::rememberStartOnly() {
  // Both outcome maps are built before _startOnlyMutex is taken and are swapped in together.
  // Clearing _startOnlySaid lets every later difference be told afresh. Until this runs,
  // _startOnly is empty and both report functions do nothing.
  std::map<std::string, std::string> outcomes = startOnlyOutcomes();
  std::map<std::string, std::string> backfill = backfillOutcomes();
  std::lock_guard<std::mutex> lock(_startOnlyMutex);
  _startOnly = std::move(outcomes);
  _startOnlySaid.clear();
  _backfillRead = std::move(backfill);
}

std::map<std::string, std::string> QhProps::backfillOutcomes() {
  std::map<std::string, std::string> outcomes;
  // Only exactly 1, the default when the key is missing, counts as on. Every station key is read
  // with this as its default.
  const std::string global = getInt(hubKey::kBackfill, 1) == 1 ? "1" : "0";
  outcomes[hubKey::kBackfill] = global;
  const std::string prefix = hubKey::kStationBackfill;
  for (const auto& kv : snapshot()) {
    // Takes keys that begin with the station prefix and are longer than it; the bare prefix is
    // skipped.
    if (kv.first.compare(0, prefix.size(), prefix) != 0 || kv.first.size() == prefix.size()) continue;
    // As a session start reads it: an unreadable value gives 0.
    outcomes[kv.first] = getInt(kv.first, global == "1" ? 1 : 0) == 1 ? "1" : "0";
  }
  return outcomes;
}

void QhProps::reportBackfillChanges() {
  {
    std::lock_guard<std::mutex> lock(_startOnlyMutex);
    if (_startOnly.empty()) return;  // not started from this object
  }
  // Built between the two lock sections so the property reads do not run under _startOnlyMutex.
  // The notices go out after the lock is released.
  const std::map<std::string, std::string> now = backfillOutcomes();
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(_startOnlyMutex);
    // A new or changed key gives "key=value"; a key that vanished gives "key removed".
    for (const auto& kv : now) {
      const auto it = _backfillRead.find(kv.first);
      if (it != _backfillRead.end() && it->second == kv.second) continue;
      lines.push_back(kv.first + "=" + kv.second);
    }
    for (const auto& kv : _backfillRead) {
      if (now.count(kv.first) == 0) lines.push_back(kv.first + " removed");
    }
    // Sessions reload every few seconds: said once per change.
    _backfillRead = now;
  }
  for (const std::string& line : lines) {
    operatorNotice(nullptr,
                   "QhProps, %s is read at a recorder's session start: the sessions running keep what "
                   "they read, each recorder's next session takes it",
                   line.c_str());
  }
}

void QhProps::reportStartOnlyChanges() {
  {
    std::lock_guard<std::mutex> lock(_startOnlyMutex);
    if (_startOnly.empty()) return;  // not started from this object
  }
  const std::map<std::string, std::string> now = startOnlyOutcomes();
  std::lock_guard<std::mutex> lock(_startOnlyMutex);
  for (const auto& kv : now) {
    const std::string& atStart = _startOnly[kv.first];
    std::string& said = _startOnlySaid[kv.first];
    // Example: ports start as A. A reload showing B tells B once, and later reloads showing B stay
    // silent. A return to A clears said, so a later move to B is told again.
    if (kv.second == atStart) {
      said.clear();  // back as started: a later change is said again
      continue;
    }
    if (kv.second == said) continue;
    said = kv.second;
    // Sessions reload every few seconds: once per outcome, not per reload.
    operatorNotice(nullptr,
                   "QhProps, %s is read only at a start: the next start makes it \"%s\"; until then "
                   "\"%s\" holds",
                   kv.first == "ports" ? "the TCP port range" : kv.first.c_str(), kv.second.c_str(),
                   atStart.c_str());
  }
}

bool QhProps::loadForStart(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // With _keepRefused off, settleLoaded returns at once, so the start load takes every template
    // as written. Loads after it keep refused templates out of the map.
    _keepRefused = false;
    _kept.clear();
  }
  const bool loaded = PropertyFile::load(path);
  std::lock_guard<std::mutex> lock(_mutex);
  _keepRefused = true;
  return loaded;
}

void QhProps::settleLoaded(Map& fresh) {
  if (!_keepRefused) return;
  for (const HubKey& key : hubKey::kAll) {
    if (key.reading != KeyReading::kTemplate) continue;
    const auto it = fresh.find(key.name);
    ArchiveFile probe;  // refuses what every archive would refuse
    // A key that is absent, or whose value passes the probe, ends any earlier refusal of that key.
    if (it == fresh.end() || probe.setTemplate(it->second.c_str())) {
      _kept.erase(key.name);
      continue;
    }
    // The map still holds what the key had: a value taken before, or the
    // one kept in place of an earlier refusal.
    Kept kept;
    kept.refused = it->second;
    const auto before = find(key.name);
    // Example: a template key in use as "a/%S" gets a refused new value. fresh keeps "a/%S" and
    // _kept records both values. When no value is in use, the key is dropped from fresh and the
    // default applies.
    kept.had = before != end();
    if (kept.had) {
      kept.value = before->second;
      it->second = kept.value;
    } else {
      fresh.erase(it);
    }
    _kept[key.name] = kept;
  }
}

int QhProps::reportRefusedTemplates(const char* consequence) {
  std::map<std::string, std::pair<std::string, std::string>> unsafe;  // key -> value, consequence
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const HubKey& key : hubKey::kAll) {
      if (key.reading != KeyReading::kTemplate) continue;
      const auto it = find(key.name);
      ArchiveFile probe;
      if (it != end() && !probe.setTemplate(it->second.c_str())) {
        // A refused value sitting in the map itself is told with the caller's consequence text.
        // Kept refusals instead say which value stays.
        unsafe[key.name] = {it->second, consequence != nullptr ? consequence : ""};
      }
    }
    for (const auto& kv : _kept) {
      const Kept& k = kv.second;
      unsafe[kv.first] = {k.refused, k.had ? "that archive keeps " + kv.first + "=" + k.value
                                           : std::string("that archive keeps its default")};
    }
  }
  std::lock_guard<std::mutex> lock(_refusedMutex);
  for (auto it = _refused.begin(); it != _refused.end();) {
    // Keys no longer refused are forgotten, so a later refusal of the same value is told again.
    it = unsafe.count(it->first) == 0 ? _refused.erase(it) : std::next(it);
  }
  for (const auto& kv : unsafe) {
    std::string& reported = _refused[kv.first];
    // Told once per refused value, so an unchanged refusal stays silent on every reload.
    if (reported == kv.second.first) continue;
    reported = kv.second.first;
    operatorNotice(nullptr,
                   "QhProps, template %s=%s refused: its \"..\" path element leads out of the "
                   "folders it names; %s",
                   kv.first.c_str(), kv.second.first.c_str(), kv.second.second.c_str());
  }
  // Counts refused keys, whether they are in the map or kept.
  return static_cast<int>(unsafe.size());
}

std::vector<std::string> QhProps::checkKeys() {
  std::vector<std::string> lines;
  for (const Repeat& r : repeats()) {
    lines.push_back(shown(r.key) + "=" + shown(r.ignored) + " is given again: the first, " +
                    shown(r.key) + "=" + shown(r.used) + ", is used");
  }
  // A table name ending in '.' is a prefix and matches any longer name that starts with it; other
  // names must match exactly.
  const auto known = [](const std::string& name) -> const HubKey* {
    for (const HubKey& key : hubKey::kAll) {
      const std::size_t n = std::strlen(key.name);
      const bool prefix = key.name[n - 1] == '.';
      if (prefix ? name.size() > n && name.compare(0, n, key.name) == 0 : name == key.name) return &key;
    }
    return nullptr;
  };
  for (const auto& kv : snapshot()) {
    const std::string& name = kv.first;
    const std::string& value = kv.second;
    const HubKey* key = known(name);
    if (key == nullptr) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // A name that matches only once lower-cased gets its lower-case spelling as a hint.
      const HubKey* meant = known(lower);
      std::string line = shown(name) + "=" + shown(value) + " is not a key the hub reads";
      if (meant != nullptr) line += std::string(" (keys are lower case: ") + lower + ")";
      lines.push_back(line + ": ignored");
      continue;
    }
    if (value.empty()) continue;  // the default is used, as for a missing key
    long whole = 0;
    const bool isWhole = readWhole(value, &whole);
    // What the readers make of the value: getInt reads the number it starts with.
    const int used = getInt(name, 0);
    // Example: a switch set to 2 gives "is not 0 or 1: 0 used", since only 1 counts as on. A
    // number key set to "15s" reads as 15 and gives "is not a whole number: 15 used".
    if (key->reading == KeyReading::kSwitch && !(isWhole && (whole == 0 || whole == 1))) {
      lines.push_back(shown(name) + "=" + shown(value) + " is not 0 or 1: " + (used == 1 ? "1" : "0") +
                      " used");
    } else if (key->reading == KeyReading::kNumber && !isWhole) {
      lines.push_back(shown(name) + "=" + shown(value) + " is not a whole number: " +
                      std::to_string(used) + " used");
    }
  }
  return lines;
}

std::string QhProps::readPath(const std::string& key, const std::string& def) {
  char value[kValueSize];
  // getPath fills a kValueSize buffer, and the result comes back as a string.
  getPath(key, value, def);
  return value;
}

std::string QhProps::getArchivePath(int index) {
  if (isIllegalIndex(index)) return std::string();
  // Only archive 0 has a run-mode default; archive 1 defaults to empty text.
  if (index == 0) return readPath(hubKey::kArchive1, archiveTemplate(runMode));
  return readPath(hubKey::kArchive2, "");
}

std::string QhProps::getTrigWaveArchivePath(int index) {
  if (isIllegalIndex(index)) return std::string();
  if (index == 1) return readPath(hubKey::kTrigWaveArchive2, "");
  // For index 0, a set kTrigWaveArchive value wins over kTrigWaveArchive1, which in turn wins over
  // the run-mode template.
  const std::string first = readPath(hubKey::kTrigWaveArchive1, trigWaveTemplate(runMode));
  return readPath(hubKey::kTrigWaveArchive, first);
}

std::string QhProps::getTrigXmlArchivePath() {
  return readPath(hubKey::kTrigXmlArchive, trigXmlTemplate(runMode));
}

std::string QhProps::getRequestDir() {
  // lxsuite and Pi modes use fixed folders; only other modes read the setting.
  if (isLxsuiteMode(runMode)) return "%U/lxsuitefiles/tavorin/transactions/";
  if (runMode == kRunModePi) return "/mnt/ramdisk/transactions/";
  std::string dir = readPath(hubKey::kRequestDir, "transactions/");
  // An empty setting means the working folder, never the file-system root.
  if (dir.empty()) return "./";
  // The text is cut to kPathChars - 1 before the slash is added, so the result stays within
  // kPathChars. Example: "req" gives "req/".
  if (dir.back() != '/') {
    if (dir.size() >= kPathChars) dir.resize(kPathChars - 1);
    dir += '/';
  }
  return dir;
}

int QhProps::getArchiveFormat(int index) {
  const char* key = index == 0 ? hubKey::kArchive1Format : hubKey::kArchive2Format;
  std::string name = get(key, "miniseed");
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "ms" is tested before "xml", so "msxml" gives 0 while "XML" gives 1. Text matching neither
  // also gives 0.
  if (name.find("miniseed") != std::string::npos || name.find("ms") != std::string::npos) return 0;
  return name.find("xml") != std::string::npos ? 1 : 0;
}

bool QhProps::getTrigBackfill(int build) {
  // Tavorin mode decides by the recorder build alone: builds up to 4553 get trigger backfill.
  if (runMode == kRunModeTavorin) return build <= 4553;
  const int trigBackfill = getInt(hubKey::kTrigBackfill, -1);
  // A set, non-negative kTrigBackfill value decides, and only 1 means on, so 2 gives false.
  // Otherwise backfill is on when kTrigChans is 0 or missing.
  if (trigBackfill >= 0) return trigBackfill == 1;
  return getInt(hubKey::kTrigChans, 0) == 0;
}

bool QhProps::getSettingCommands() {
  // These switches are on only for exactly 1.
  return getInt(hubKey::kSettingCommands, 1) == 1;
}

bool QhProps::getSettings() {
  return getInt(hubKey::kSettings, 0) == 1;
}

bool QhProps::getZipArchive() {
  return getInt(hubKey::kZipArchive, 1) == 1;
}

bool QhProps::getSerialEnabled() {
  return getInt(hubKey::kSerialEnabled, 1) == 1;
}

int QhProps::getVerbose() {
  return getInt(hubKey::kVerbose, 0);
}

int QhProps::getFilePartWait() {
  return getInt(hubKey::kFilePartWait, 300);
}

QhProps::PortRange QhProps::getPortRange() {
  PortRange range;
  struct Key {
    const char* name;
    std::string text;  // as set; empty when missing
    long value = 0;
    bool ok = false;
  };
  Key keys[3] = {{hubKey::kPort, get(hubKey::kPort, "")},
                 {hubKey::kPortLow, get(hubKey::kPortLow, "")},
                 {hubKey::kPortHigh, get(hubKey::kPortHigh, "")}};
  bool refused = false;
  for (int i = 0; i < 3; ++i) {
    Key& k = keys[i];
    // Missing keys cascade. With only port=6000 set, portlow and porthigh both take 6000 and one
    // port listens. A refused port with portlow missing leaves portlow refused too, and no port
    // listens.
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
  // Low above high gives a count of 0 or less and passes this test; startOnlyOutcomes reports that
  // case.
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
  // note is cleared on each call, so only a newly bad value or a clamp leaves text in it.
  note->clear();
  const std::string text = get(hubKey::kTimeout, "");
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
  if (text.empty()) return getInt(hubKey::kTimeout, kDefaultTimeoutSeconds);  // stores the default
  if (bad) return kDefaultTimeoutSeconds;
  // Example: timeout=0 or "30 s" is bad and gives the default with one note. A value above
  // kMaxTimeoutSeconds is clamped, and that note is set on every call.
  if (value > kMaxTimeoutSeconds) {
    // Seconds times 1000 must fit the watchdog's milliseconds.
    const long shownValue = value > INT_MAX ? INT_MAX : value;
    *note = "timeout " + std::to_string(shownValue) + " clamped to " + std::to_string(kMaxTimeoutSeconds);
    return kMaxTimeoutSeconds;
  }
  return static_cast<int>(value);
}
