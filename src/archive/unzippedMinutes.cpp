#include "archive/unzippedMinutes.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "archive/ZipJob.h"
#include "archive/ZipWorker.h"
#include "archive/minuteFiles.h"
#include "naming/ArchiveFile.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folderWalk.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/miniseed.h"

namespace {

constexpr std::size_t kHeaderBytes = 48;  // a record's fixed header

// The station code of the minute's first record; empty when it has none.
std::string firstStation(const std::string& path) {
  uint8_t head[kHeaderBytes] = {};
  FILE* f = fopenForRead(path.c_str());
  if (f == nullptr) return std::string();
  const std::size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  char station[6] = {};
  if (n < sizeof head || !recordStation(head, n, station)) return std::string();
  return station;
}

bool isSerialText(const char* text) {
  if (std::strlen(text) != 8) return false;
  for (const char* c = text; *c != '\0'; ++c) {
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
  }
  return true;
}

// The download folder "<station>.<serial>" of the station whose settings
// file is newest; empty when there is none.
std::string recorderFolder(const std::string& station) {
  std::string best;
  time_t bestTime = -1;
  const int fd = openFolder(downloadDir, false);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) ::close(fd);
    return best;
  }
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, station.c_str(), station.size()) != 0 || name[station.size()] != '.' ||
        !isSerialText(name + station.size() + 1)) {
      continue;
    }
    const time_t t = fileMtime((std::string(downloadDir) + name + "/settings.ss").c_str());
    if (t > bestTime) {
      bestTime = t;
      best = name;
    }
  }
  closedir(dir);
  return best;
}

}  // namespace

int queueUnzippedMinutes(const std::vector<std::string>& templates, int minAgeSeconds, ZipWorker& worker,
                         Log* log) {
  NameList minutes;
  for (const std::string& text : templates) {
    ArchiveFile archive;
    if (text.empty() || !archive.setTemplate(text.c_str())) continue;
    const std::string root = archive.rootFolder();
    // A template without fixed leading folders would have the whole working
    // folder searched, the monitor's ".ms" files among it.
    if (root.empty()) continue;
    listFiles(root, minutes, true, ".ms", 0, false);
  }
  const time_t now = clockNowSeconds();
  int queued = 0;
  std::size_t left = 0;
  for (const std::string& path : minutes) {
    // Written last is what counts: reading or a change of mode is no record.
    if (now - fileMtime(path.c_str()) < minAgeSeconds) continue;
    char zipPath[kMinuteZipPathSize];
    if (!minuteZipPath(path.c_str(), zipPath)) continue;  // never zipped; said when it was finished
    if (static_cast<std::size_t>(queued) >= kMaxStartMinutes) {
      ++left;
      continue;
    }
    auto job = std::make_unique<ZipJob>();
    copyCut(job->path, path.c_str());
    const std::string station = firstStation(path);
    const std::string folder = station.empty() ? std::string() : recorderFolder(station);
    if (!folder.empty()) {
      copyCut(job->folder, folder.c_str());
      job->serial = static_cast<uint32_t>(std::strtoul(folder.c_str() + station.size() + 1, nullptr, 16));
    } else {
      copyCut(job->folder, station.empty() ? "unknown" : station.c_str());
    }
    worker.push(std::move(job), nullptr);
    ++queued;
  }
  if (queued > 0 || left > 0) {
    Log::logf(log, "queueUnzippedMinutes(), %d minutes left unzipped are queued for their zip", queued);
  }
  if (left > 0) {
    Log::logf(log, "queueUnzippedMinutes(), %zu more wait for the next start", left);
  }
  return queued;
}
