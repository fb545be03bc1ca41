#include "server/WaveZipJob.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "server/BuiltFile.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/zipFiles.h"

namespace {

constexpr std::size_t kTempPathSize = 240;  // "<target>.<n>.tmp"
constexpr std::size_t kStampLength = 13;    // "YYYYMMDD_HHMM"

// Numbers the temporaries of this process, so two sessions building the
// same minutes never share one.
std::atomic<unsigned> tempCounter{0};

bool digitsAt(const char* text, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

}  // namespace

void buildWaveZip(const WaveZipJob& job) {
  if (job.result == nullptr) return;
  BuiltFile& result = *job.result;
  if (result.isWithdrawn()) {
    result.finish(UniqueFd(), "withdrawn before it was built");
    return;
  }
  const char* target = result.path().c_str();
  char tmp[kTempPathSize];
  if (!formatCut(tmp, sizeof tmp, "%s.%u.tmp", target, tempCounter.fetch_add(1) + 1)) {
    result.finish(UniqueFd(), "path too long");
    return;
  }
  // A zip missing an unreadable input still holds the rest.
  zipFileList(tmp, job.files);
  if (!isRegularFile(tmp) || fileSize(tmp) <= 0) {
    std::remove(tmp);
    result.finish(UniqueFd(), job.files.empty() ? "no files found" : "the zip could not be written");
    return;
  }
  // Opened before the rename: another session's zip of the same minutes,
  // renamed over this name later, cannot change what this one sends.
  UniqueFd file(openForRead(tmp));
  if (!file.isOpen() || std::rename(tmp, target) != 0) {
    const std::string why = std::strerror(errno);
    std::remove(tmp);
    result.finish(UniqueFd(), why);
    return;
  }
  result.finish(std::move(file), "");
}

long long waveZipEstimate(const NameList& files) {
  long long total = 0;
  for (const std::string& name : files) {
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
  }
  return total;
}

bool isWaveZipName(const char* name) {
  if (name == nullptr || std::strlen(name) <= kStampLength + 1) return false;
  return digitsAt(name, 0, 8) && name[8] == '_' && digitsAt(name, 9, kStampLength) && name[kStampLength] == '.' &&
         std::strstr(name + kStampLength, "min.zip") != nullptr;
}

int purgeWaveZips(const char* folder, time_t t) {
  if (folder == nullptr || folder[0] == '\0') return 0;
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return 0;
  const std::size_t len = std::strlen(folder);
  const char* slash = folder[len - 1] == '/' ? "" : "/";
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!isWaveZipName(entry->d_name)) continue;
    const std::string path = std::string(folder) + slash + entry->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime >= t) continue;  // a zip's time is when it was made
    if (std::remove(path.c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}
