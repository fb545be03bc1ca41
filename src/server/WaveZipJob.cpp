#include "server/WaveZipJob.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "server/BuiltFile.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folderWalk.h"
#include "shared/walkedEntries.h"
#include "shared/zipFiles.h"

namespace {

constexpr std::size_t kTempPathSize = 240;  // "<target's folder>/.wavezip.XXXXXX/zip"
constexpr std::size_t kStampLength = 13;    // "YYYYMMDD_HHMM"
constexpr char kWorkPrefix[] = ".wavezip.";  // a zip's private work folder, beside its target
constexpr char kWorkZip[] = "zip";           // the zip being built in it
constexpr std::size_t kCountDigits = 4;      // the minute count, "%04d" of 1 to 60
constexpr char kWaveSuffix[] = "min.zip";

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
  // Built in a private folder of its own beside the target (one file system,
  // so the rename holds), under a name no one can take in advance: nothing
  // planted in the shared folder is written through.
  const char* slash = std::strrchr(target, '/');
  const std::string folderOfTarget = slash != nullptr ? std::string(target, slash) : ".";
  char work[kTempPathSize];
  char tmp[kTempPathSize];
  if (!formatCut(work, sizeof work, "%s/%sXXXXXX", folderOfTarget.c_str(), kWorkPrefix) ||
      !formatCut(tmp, sizeof tmp, "%s/%s", work, kWorkZip)) {
    result.finish(UniqueFd(), "path too long");
    return;
  }
  if (!makePrivateFolderWalked(work)) {
    result.finish(UniqueFd(), std::string("no work folder: ") + openErrorText(errno));
    return;
  }
  formatCut(tmp, sizeof tmp, "%s/%s", work, kWorkZip);
  // A zip missing an unreadable input still holds the rest.
  zipFileList(tmp, job.files);
  // Opened before the rename: another session's zip of the same minutes,
  // renamed over this name later, cannot change what this one sends.
  UniqueFd file(openForRead(tmp));
  struct stat st {};
  if (!file.isOpen() || fstat(file.get(), &st) != 0 || st.st_size <= 0) {
    removeFile(tmp);
    removeFile(work);
    result.finish(UniqueFd(), job.files.empty() ? "no files found" : "the zip could not be written");
    return;
  }
  if (renameWalked(tmp, target) != 0) {
    const std::string why = std::strerror(errno);
    removeFile(tmp);
    removeFile(work);
    result.finish(UniqueFd(), why);
    return;
  }
  removeFile(work);
  result.finish(std::move(file), "");
}

long long waveZipEstimate(const NameList& files) {
  long long total = 0;
  for (const std::string& name : files) {
    struct stat st {};
    if (statWalked(name.c_str(), &st) && S_ISREG(st.st_mode)) total += st.st_size;
  }
  return total;
}

bool isWaveZipName(const char* name) {
  // "YYYYMMDD_HHMM" "." "NNNN" "min.zip" and nothing after: a name that
  // merely holds "min.zip" is someone else's file.
  constexpr std::size_t kCountAt = kStampLength + 1;
  constexpr std::size_t kSuffixAt = kCountAt + kCountDigits;
  if (name == nullptr || std::strlen(name) != kSuffixAt + sizeof kWaveSuffix - 1) return false;
  return digitsAt(name, 0, 8) && name[8] == '_' && digitsAt(name, 9, kStampLength) && name[kStampLength] == '.' &&
         digitsAt(name, kCountAt, kSuffixAt) && std::strcmp(name + kSuffixAt, kWaveSuffix) == 0;
}

int purgeWaveZips(const char* folder, time_t t, bool allWorkFolders) {
  if (folder == nullptr || folder[0] == '\0') return 0;
  // Looked at and removed through the folder's descriptor: a link at its
  // name, or swapped in during the walk, is never followed.
  const int fd = openFolder(folder, false);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    const bool workFolder = std::strncmp(name, kWorkPrefix, sizeof kWorkPrefix - 1) == 0;
    if (!workFolder && !isWaveZipName(name)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A zip's time is when it was made; at start no build of this hub is
    // under way, so every work folder is left over.
    if (st.st_mtime >= t && !(workFolder && allWorkFolders)) continue;
    if (workFolder && S_ISDIR(st.st_mode)) {
      // A build cut short: its private folder holds at most the zip.
      UniqueFd work(openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (work.isOpen()) unlinkat(work.get(), kWorkZip, 0);
      if (unlinkat(dirfd(dir), name, AT_REMOVEDIR) == 0) ++removed;
    } else if (!workFolder && S_ISREG(st.st_mode) && unlinkat(dirfd(dir), name, 0) == 0) {
      ++removed;
    }
  }
  ::closedir(dir);
  return removed;
}
