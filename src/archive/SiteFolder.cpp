#include "archive/SiteFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/UniqueFd.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folderWalk.h"
#include "shared/folders.h"
#include "shared/printing.h"
#include "shared/safeName.h"
#include "shared/userFolders.h"

namespace {

constexpr int kMaxEntries = 9999;        // entries looked at per folder and walk
constexpr int kMaxDepth = 16;            // folder levels below the root that clear() walks

bool looksLikeMarker(const std::string& name) {
  return name.size() >= 10 && name.size() <= 15 && name.find('.') != std::string::npos &&
         name[0] != '.';
}

}  // namespace

SiteFolder::SiteFolder() = default;

void SiteFolder::init(const char* requestDir) {
  if (requestDir == nullptr) requestDir = "";
  char dir[kRootSize];
  expandUserDir(dir, requestDir);
  // A cut root would not name the sites folder, and clear() would then empty
  // whatever folder it does name (the request folder itself, say).
  if (!formatCut(_root, sizeof(_root) - 1, "%ssites/", dir)) {
    printMsg("SiteFolder.init(), request folder too long for its sites folder: %s\n", dir);
    _root[0] = '\0';
    return;
  }
  makeDirs(_root, true);
  _enabled = true;
}

const char* SiteFolder::buildMarkerPath(const char* station, const char* network, uint32_t serial,
                                        Log* log, const char* caller) {
  if (!_enabled || station == nullptr || station[0] == '\0') return nullptr;
  char networkPart[kNetworkChars + 1];
  if (network == nullptr || network[0] == '\0' || std::strcmp(network, "_") == 0) {
    copyCut(networkPart, "__");
  } else {
    copyCut(networkPart, network);
  }
  char stationPart[kStationChars + 1];
  copyCut(stationPart, station);
  if (!isSafePathCode(networkPart) || !isSafePathCode(stationPart)) {
    char shownNetwork[kNetworkChars + 1];
    char shownStation[kStationChars + 1];
    printableCode(networkPart, shownNetwork, sizeof(shownNetwork));
    printableCode(stationPart, shownStation, sizeof(shownStation));
    Log::logf(log, "SiteFolder.%s(), unsafe code refused: network [%s] station [%s] serial %08x",
              caller, shownNetwork, shownStation, serial);
    return nullptr;
  }
  formatCut(_path, sizeof(_path) - 1, "%s%s/%s.%08x", _root, networkPart, stationPart, serial);
  return _path;
}

const char* SiteFolder::markerPath(const char* station, const char* network, uint32_t serial) {
  return buildMarkerPath(station, network, serial, nullptr, "markerPath");
}

void SiteFolder::createMarker(const char* station, const char* network, uint32_t serial, Log* log) {
  const char* path = buildMarkerPath(station, network, serial, log, "createMarker");
  if (path == nullptr) return;
  // The network folder is made (0777 when new) and entered by descriptor: a
  // link planted at the marker or at the network folder is refused, and
  // what it points to keeps its mode. A new marker gets 0666 where it is
  // made; an existing one is emptied only when it is the hub's own.
  const char* name = nullptr;
  UniqueFd folder(openHoldingFolder(path, true, &name));
  const int fd = folder.isOpen() ? openForWrite(path, false) : -1;
  if (fd < 0) {
    Log::logf(log, "Failed to create file %s. %s", path, openErrorText(errno));
    return;
  }
  close(fd);
}

void SiteFolder::touchMarker(const char* station, const char* network, uint32_t serial, Log* log) {
  const time_t now = clockNowSeconds();
  if (_lastTouch != 0 && now - _lastTouch < kTouchSeconds) return;
  if (!_enabled || station == nullptr || station[0] == '\0') return;
  const char* path = buildMarkerPath(station, network, serial, log, "touchMarker");
  _lastTouch = now;  // also after a refusal, so a bad code is logged once in 11 s, not per packet
  if (path == nullptr) return;
  // Times only on a marker of the hub's own; anything else there goes
  // through createMarker, which refuses what is not the hub's.
  if (!setFileTime(path, now)) createMarker(station, network, serial, log);
}

void SiteFolder::removeMarker(const char* station, const char* network, uint32_t serial, Log* log) {
  const char* path = buildMarkerPath(station, network, serial, log, "removeMarker");
  if (path == nullptr) return;
  const char* name = nullptr;
  UniqueFd folder(openHoldingFolder(path, false, &name));
  if (!folder.isOpen()) return;
  unlinkat(folder.get(), name, 0);  // a link there goes itself
  folder.reset();
  // The network folder, by its name in the root; fails, as it should, while
  // other markers are in it.
  const std::string folderName(path + std::strlen(_root), name - 1);
  UniqueFd root(openFolder(_root, false));
  if (root.isOpen()) unlinkat(root.get(), folderName.c_str(), AT_REMOVEDIR);
}

void SiteFolder::clear() {
  if (!_enabled) return;
  const int root = openFolder(_root, false);
  if (root < 0) {
    if (errno != ENOENT) printMsg("SiteFolder.clear(), %s: %s, left alone\n", _root, openErrorText(errno));
    return;
  }
  clearFolder(root, 0);
}

void SiteFolder::clearFolder(int dir, int depth) {
  DIR* d = fdopendir(dir);
  if (d == nullptr) {
    close(dir);
    return;
  }
  int seen = 0;
  while (dirent* e = readdir(d)) {
    if (++seen > kMaxEntries) break;
    if (e->d_name[0] == '.') continue;
    struct stat st;
    // Judged and acted on through the folder's descriptor: a link is
    // neither a file nor a folder here, so it is never followed.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (std::strchr(e->d_name, '.') != nullptr) unlinkat(dirfd(d), e->d_name, 0);
    } else if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
      const int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) clearFolder(sub, depth + 1);
      unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR);  // stays when something is left in it
    }
  }
  closedir(d);
}

bool SiteFolder::listNetwork(const char* network, char (&out)[kListNetworkChars + 1], Log* log,
                             const char* caller) {
  copyCut(out, network);
  if (isSafePathCode(out)) return true;
  char shown[kListNetworkChars + 1];
  printableCode(out, shown, sizeof(shown));
  Log::logf(log, "SiteFolder.%s(), unsafe network refused: [%s]", caller, shown);
  return false;
}

void SiteFolder::listSites(NameList& list, const char* network, Log* log, const char* caller) {
  char net[kListNetworkChars + 1];
  if (!listNetwork(network, net, log, caller)) return;
  std::string dir = _root;
  if (net[0] != '\0') dir += std::string(net) + "/";
  listFilesIn(dir, list, false);
}

void SiteFolder::getSites(NameList& list, const char* network, Log* log) {
  list.clear();
  if (!_enabled) return;
  listSites(list, network, log, "getSites");
}

void SiteFolder::siteNames(NameList& list, const char* network, Log* log) {
  NameList all;
  getSites(all, network, log);
  for (const std::string& name : all) {
    if (looksLikeMarker(name)) list.push_back(name);
  }
}

std::string SiteFolder::sitesText(const char* network, Log* log) {
  std::string text;
  if (!_enabled) return text;
  NameList all;
  listSites(all, network, log, "sitesText");
  for (const std::string& name : all) {
    if (looksLikeMarker(name)) text += name + ",";
  }
  Log::logf(log, "Sites: %s\n", text.c_str());
  return text;
}
