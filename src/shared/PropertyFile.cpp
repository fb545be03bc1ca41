#include "shared/PropertyFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/Clock.h"
#include "shared/ReplacementFile.h"
#include "shared/UniqueFd.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folderWalk.h"
#include "shared/folders.h"
#include "shared/printing.h"
#include "shared/userFolders.h"

namespace {

constexpr int kLineSize = 1000;  // a line is read in pieces of at most 999 characters
constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

// White space as the C locale has it, whatever locale the hub runs under.
bool isWhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isWhiteOrQuote(char c) { return isWhite(c) || c == '"'; }

// Drops white space and double quotes at both ends; the first character
// left after the front is trimmed always stays.
std::string trimmed(const char* begin, const char* end) {
  while (begin < end && isWhiteOrQuote(*begin)) ++begin;
  while (end - begin > 1 && isWhiteOrQuote(end[-1])) --end;
  return std::string(begin, end);
}

std::string ownerText(const char* what, const std::string& path, uid_t uid) {
  return std::string(what) + " " + path + " belongs to uid " +
         std::to_string(static_cast<unsigned long>(uid)) + ", not root, the hub's user or the operator";
}

// Settings steer where the hub writes, so only an account the hub trusts
// with its files may have written them: the file open on fd must belong to
// root, the hub's user or the operator and have no second name (one that
// another account could have made in a folder of its own), and the folder
// holding path's name must belong to one of them too. "" when they do,
// else why not.
std::string untrustedReason(const std::string& path, int fd) {
  struct stat file;
  if (fstat(fd, &file) != 0) return "the properties file " + path + " cannot be examined";
  if (!isTrustedOwner(file.st_uid)) return ownerText("the properties file", path, file.st_uid);
  // No name at all is the hub's own file replaced while it was read.
  if (file.st_nlink > 1) {
    return "the properties file " + path + " has " + std::to_string(static_cast<unsigned long>(file.st_nlink)) +
           " names, not one";
  }
  const char* name = nullptr;
  UniqueFd folder(openHoldingFolder(path.c_str(), false, &name));
  const std::string folderText =
      name != nullptr && name != path.c_str() ? path.substr(0, static_cast<std::size_t>(name - path.c_str())) : ".";
  struct stat dir;
  if (!folder.isOpen() || fstat(folder.get(), &dir) != 0) {
    return "the settings folder " + folderText + " cannot be examined";
  }
  if (!isTrustedOwner(dir.st_uid)) return ownerText("the settings folder", folderText, dir.st_uid);
  return std::string();
}

// Parses a whole properties file into a fresh map, noting in repeats every
// later line of a key already taken; false when it cannot be opened or
// *untrusted says why it is not read.
bool parseFile(const std::string& path, std::map<std::string, std::string>& out,
               std::vector<PropertyFile::Repeat>& repeats, std::string* untrusted) {
  FILE* f = fopenForRead(path.c_str());
  if (f == nullptr) {
    if (isRefusedEntry(errno)) {
      printMsg("PropertyFile.load(), %s: %s, left alone\n", path.c_str(), openErrorText(errno));
    }
    return false;
  }
  *untrusted = untrustedReason(path, fileno(f));
  if (!untrusted->empty()) {
    std::fclose(f);
    return false;
  }
  std::string section;
  std::string previousKey;
  char line[kLineSize];
  bool top = true;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // An editor's UTF-8 byte order mark would become part of the first key.
    const char* start = line;
    if (top && std::strncmp(line, kUtf8Bom, sizeof kUtf8Bom - 1) == 0) start += sizeof kUtf8Bom - 1;
    top = false;
    const char firstAsRead = start[0];
    const std::string text = trimmed(start, start + std::strlen(start));
    if (text.empty() || text[0] == '#' || text[0] == '*') continue;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
      section = text.substr(1, text.size() - 2);
      continue;
    }
    std::size_t sep = text.find('=');
    if (sep == std::string::npos) sep = text.find(' ');
    if (sep == std::string::npos) continue;
    std::string key = trimmed(text.data(), text.data() + sep);
    std::string value = trimmed(text.data() + sep + 1, text.data() + text.size());
    // An indented line continues a key of several words: "archive path=..."
    // followed by " format=xml" names "archive format".
    if (firstAsRead == ' ' && !previousKey.empty()) {
      const std::size_t lastBlank = previousKey.rfind(' ');
      if (lastBlank != std::string::npos && lastBlank > 0) {
        key = previousKey.substr(0, lastBlank + 1) + key;
      }
    }
    previousKey = key;
    if (!section.empty()) key = section + "." + key;
    const auto taken = out.find(key);
    if (taken != out.end()) {
      repeats.push_back({key, taken->second, value});  // the first occurrence wins
      continue;
    }
    out.emplace(std::move(key), std::move(value));
  }
  std::fclose(f);
  return true;
}

// Reads a decimal number as a formatted stream read into a 32-bit int does:
// white space, sign, digits; no digits gives 0, overflow the nearest limit.
int readDecimal(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && isWhite(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return 0;
  long long n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + (text[i] - '0');
    if (n > static_cast<long long>(INT_MAX) + 1) break;  // far enough to clamp either way
  }
  if (negative) n = -n;
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

int clampToInt(long n) {
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

}  // namespace

PropertyFile::PropertyFile() = default;

PropertyFile::~PropertyFile() = default;

bool PropertyFile::load(const std::string& path) {
  Map fresh;
  std::vector<Repeat> repeats;
  std::string untrusted;
  const bool opened = parseFile(path, fresh, repeats, &untrusted);
  std::lock_guard<std::mutex> lock(_mutex);
  _fileName = path;
  _untrusted = untrusted;
  if (!untrusted.empty()) return false;  // the settings in use stay
  settleLoaded(fresh);
  Map::swap(fresh);
  _repeats.swap(repeats);
  return opened;
}

bool PropertyFile::reload() { return load(getFileName()); }

bool PropertyFile::save(const std::string& path) {
  std::lock_guard<std::mutex> lock(_mutex);
  return saveLocked(path);
}

bool PropertyFile::saveSelf() {
  std::lock_guard<std::mutex> lock(_mutex);
  // A file not read for its owner is not the hub's to replace either.
  if (!_untrusted.empty()) return false;
  return saveLocked(_fileName);
}

bool PropertyFile::saveLocked(const std::string& path) {
  makeDirs(path.c_str(), false);
  ReplacementFile out(path);
  if (!out.open()) {
    printMsg("Cannot write %s\n", path.c_str());
    return false;
  }
  FILE* f = out.file();
  tm utc{};
  const time_t now = clockNowSeconds();
  gmtime_r(&now, &utc);
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M %S", &utc) == 0) stamp[0] = '\0';
  std::fprintf(f, "# %s\n", path.c_str());
  std::fprintf(f, "# %s\n\n", stamp);
  for (const auto& entry : static_cast<const Map&>(*this)) {
    std::fprintf(f, "%s=%s\n", entry.first.c_str(), entry.second.c_str());
  }
  std::fputs("\n# end.\n", f);
  if (!out.commit()) {
    printMsg("Cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

std::string PropertyFile::untrustedSource() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _untrusted;
}

std::string PropertyFile::getFileName() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _fileName;
}

time_t PropertyFile::fileTime() const {
  // The file read: a followed link's target, whose own time tells a change.
  const int fd = openForRead(getFileName().c_str());
  if (fd < 0) return 0;
  struct stat st;
  const time_t t = fstat(fd, &st) == 0 ? st.st_mtime : 0;
  close(fd);
  return t;
}

bool PropertyFile::isChanged(time_t since) const { return fileTime() != since; }

std::string PropertyFile::get(const std::string& key, const std::string& def) {
  std::lock_guard<std::mutex> lock(_mutex);
  const auto it = find(key);
  if (it != end()) return it->second;
  if (!def.empty()) emplace(key, def);
  return def;
}

void PropertyFile::getString(const std::string& key, char (&dest)[kValueSize],
                             const std::string& def) {
  copyCut(dest, get(key, def).c_str());
}

void PropertyFile::getPath(const std::string& key, char (&dest)[kValueSize],
                           const std::string& def) {
  getString(key, dest, def);
  normalisePath(dest);
}

int PropertyFile::getInt(const std::string& key, int def) {
  std::lock_guard<std::mutex> lock(_mutex);
  std::string& value = (*this)[key];  // a missing key gets an empty value here
  if (value.empty()) {
    value = std::to_string(def);
    return def;
  }
  return readDecimal(value);
}

int PropertyFile::getHex(const std::string& key, int def) {
  char defText[16];
  formatCut(defText, sizeof defText, "%x", static_cast<unsigned>(def));
  std::string value = get(key, defText);
  if (value.empty()) return def;
  if (value.size() >= 2 && (value[1] == 'x' || value[1] == 'X')) {
    value.erase(0, 2);
    if (value.empty()) return def;
  }
  const long n = std::strtol(value.c_str(), nullptr, 16);
  return clampToInt(n);  // strtol's own overflow answer is LONG_MAX/LONG_MIN, clamped too
}

bool PropertyFile::contains(const std::string& key) const {
  std::lock_guard<std::mutex> lock(_mutex);
  return find(key) != end();
}

std::map<std::string, std::string> PropertyFile::snapshot() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return static_cast<const Map&>(*this);
}

std::vector<PropertyFile::Repeat> PropertyFile::repeats() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _repeats;
}

char* quoteKey(const char* line, char* out, std::size_t size) {
  if (line == nullptr || out == nullptr || size == 0) return out;
  const std::string work(line, strnlen(line, size));
  // Split as strtok does: runs of '=' separate, empty runs do not count.
  std::size_t keyStart = work.find_first_not_of('=');
  if (keyStart == std::string::npos) return out;
  std::size_t keyEnd = work.find('=', keyStart);
  std::string key = work.substr(keyStart, keyEnd == std::string::npos ? std::string::npos
                                                                      : keyEnd - keyStart);
  std::string value;
  if (keyEnd != std::string::npos) {
    const std::size_t valueStart = work.find_first_not_of('=', keyEnd);
    if (valueStart != std::string::npos) {
      const std::size_t valueEnd = work.find('=', valueStart);
      value = work.substr(valueStart, valueEnd == std::string::npos ? std::string::npos
                                                                    : valueEnd - valueStart);
    }
  }
  if (key.front() != '"') key.insert(key.begin(), '"');
  if (key.back() != '"') key.push_back('"');
  formatCut(out, size, "%s=%s", key.c_str(), value.c_str());
  return out;
}
