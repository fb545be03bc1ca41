// Recorder file requests: the station list and table, a station's settings
// file, wave zips of archive minutes and requests forwarded to another
// recorder; and the reply files that carry the answers back.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "server/SeisServerState.h"
#include "shared/Log.h"
#include "shared/ReplacementFile.h"
#include "shared/calendar.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/miniseed.h"
#include "shared/safeName.h"

namespace {

constexpr std::size_t kShownSize = 128;        // request texts in log lines
constexpr std::size_t kOrgSiteSize = 10;       // "ORG=" site: 9 characters
constexpr std::size_t kWaveNetworkSize = 10;   // "WAVE=" network: 9 characters
constexpr std::size_t kSettingsSiteChars = 6;  // ".ss" site: 0 to 6 characters before the '.'
constexpr std::size_t kSitesNetworkChars = 4;  // "network=": at most 4 characters
constexpr std::size_t kSitesPathSize = 199;    // sites and siteinfos paths: 198 characters
constexpr int kInfoMinutes = 5;                // the table's minutes per station
constexpr int kMaxInfoNames = 999;
constexpr std::size_t kWaveMinLength = 19;     // "WAVE=" texts longer than 18 characters

// The request text as it may appear in a log line.
std::string shown(const char* text) {
  char out[kShownSize];
  printableCode(text, out, sizeof out);
  return out;
}

bool startsWith(const char* text, const char* head) {
  return std::strncmp(text, head, std::strlen(head)) == 0;
}

// Writes text to path in one rename, mode 0666; false, logged, when not.
bool replaceText(const char* path, const std::string& text, Log* log) {
  ReplacementFile out(path);
  if (!out.open() || std::fwrite(text.data(), 1, text.size(), out.file()) != text.size() || !out.commit()) {
    Log::logf(log, "SeisServerState, cannot write %s: %s", path, std::strerror(errno));
    return false;
  }
  return true;
}

// "<download><network>/<name>" (its folder made first) or "<download><name>".
bool sitesPath(char (&out)[kSitesPathSize], const char* network, const char* name) {
  if (network != nullptr && network[0] != '\0') {
    if (!formatCut(out, sizeof out, "%s%s/%s", downloadDir, network, name)) return false;
    makeDirs(out, false);
    return true;
  }
  return formatCut(out, sizeof out, "%s%s", downloadDir, name);
}

}  // namespace

bool SeisServerState::takeReplyPart(std::vector<uint8_t>& payload) {
  if (_sendParts.empty()) return false;
  if (!_sendParts.isSending()) {
    // The recorder takes one file at a time: a reply begins only after the
    // upload transfer queued before it has gone out whole.
    copyRecorderId();
    if (_cmdList.hasFilePart(_recorderId)) return false;
  }
  SendPart part;
  if (!_sendParts.take(part, _log)) return false;
  payload = part.payload();
  return true;
}

void SeisServerState::sendFile(const char* path, const char* type) {
  _sendParts.addFile(path, type, _log);
}

void SeisServerState::requestFromRecorder(const char* text) {
  if (text == nullptr) return;
  _sendParts.clear();  // a new request ends the old reply
  Log::logf(_log, "Requested file = %s\n", shown(text).c_str());
  const std::size_t n = std::strlen(text);
  char reply[kReplyPathSize] = {};

  if (n > 4 && startsWith(text, "ORG=")) {
    Log::logf(_log, "File Requests from Zenpo='%s'", shown(text).c_str());
    const char* comma = std::strchr(text + 4, ',');
    if (comma == nullptr) {
      // Site and file cannot be told apart: nothing is asked of anyone.
      logText("SeisServerState.requestFromRecorder(), ORG= without a comma: no request written");
      return;
    }
    char site[kOrgSiteSize];
    const std::string siteText(text + 4, comma);
    copyCut(site, siteText.c_str());
    Log::logf(_log, "Pieces: site='%s', file='%s'", shown(site).c_str(), shown(comma + 1).c_str());
    // The request file's name and line come from the recorder: the folder
    // code refuses anything that could leave the folder or add a line.
    _requestFolders.writeRequest(site, comma + 1, 0);
    return;
  }

  if (n >= kWaveMinLength && startsWith(text, "WAVE=")) {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int minutes = 0;
    char network[kWaveNetworkSize] = {};
    const int got = std::sscanf(text, "WAVE=%4d%2d%2d%2d%2d,%d,%9s", &year, &month, &day, &hour, &minute,
                                &minutes, network);
    if (got < 6) {
      Log::logf(_log, "SeisServerState.requestFromRecorder(), WAVE= refused: no time or minute count in '%s'",
                shown(text).c_str());
      return;
    }
    if (minutes < 1 || minutes > kMaxWaveMinutes) {
      Log::logf(_log, "SeisServerState.requestFromRecorder(), WAVE= refused: %d minutes, a wave file holds 1 to %d",
                minutes, kMaxWaveMinutes);
      return;
    }
    if (!isSafePathCode(network)) {
      Log::logf(_log, "SeisServerState.requestFromRecorder(), WAVE= refused: network '%s' is no safe code",
                shown(network).c_str());
      return;
    }
    tm when{};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    const time_t t = timegm(&when);
    gmtimeSafe(&when, t);
    sendWaveFile(&when, minutes, nullptr, network);
    return;
  }

  if (n >= 4 && std::strstr(text, ".ss") != nullptr) {
    const char* dot = std::strchr(text, '.');
    const std::size_t len = static_cast<std::size_t>(dot - text);
    if (len > kSettingsSiteChars) return;  // 7 or more before the '.': no answer
    const std::string site(text, dot);
    if (!isSafePathCode(site.c_str())) {
      Log::logf(_log, "SeisServerState.requestFromRecorder(), refused site '%s'", shown(site.c_str()).c_str());
      return;
    }
    // The folder named by the station code alone, as recorders ask for it.
    if (!formatCut(reply, sizeof reply, "%s%s/settings.ss", downloadDir, site.c_str())) return;
    sendFile(reply, "STATUS");
    return;
  }

  if (n > 4 && startsWith(text, "sites")) {
    char network[kSitesNetworkChars + 1] = {};
    const char* given = std::strstr(text, "network=");
    if (given != nullptr) {
      given += std::strlen("network=");
      std::size_t k = 0;
      while (k < kSitesNetworkChars && given[k] >= '0' && given[k] <= 'z') {
        network[k] = given[k];
        ++k;
      }
    }
    if (!isSafePathCode(network)) {
      Log::logf(_log, "SeisServerState.requestFromRecorder(), refused network '%s'", shown(network).c_str());
      return;
    }
    const char* timeText = std::strstr(text, "time=");
    bool written = false;
    char path[kSitesPathSize];
    if (timeText != nullptr) {
      written = siteinfos(network, parseTimestamp(timeText + std::strlen("time="))) &&
                sitesPath(path, network, "siteinfos");
    } else {
      written = sites(network) && sitesPath(path, network, "sites");
    }
    sendFile(written ? path : "", "SITES");
    return;
  }
}

bool SeisServerState::sites(const char* network) {
  char path[kSitesPathSize];
  if (!sitesPath(path, network, "sites")) {
    logText("SeisServerState.sites(), path too long");
    return false;
  }
  std::string text = _siteFolder.sitesText(network, _log);
  if (text.empty()) text = " ";
  return replaceText(path, text, _log);
}

bool SeisServerState::siteinfos(const char* network, time_t start) {
  char path[kSitesPathSize];
  if (!sitesPath(path, network, "siteinfos")) {
    logText("SeisServerState.siteinfos(), path too long");
    return false;
  }
  NameList names;
  _siteFolder.siteNames(names, network, _log);
  tm first{};
  gmtimeSafe(&first, start);
  std::string text;
  appendFormat(text, "%04d-%02d-%02d %02d%02d\n", first.tm_year + 1900, first.tm_mon + 1, first.tm_mday,
               first.tm_hour, first.tm_min);
  const int storing = _archive.getStoringMask();
  int taken = 0;
  for (const std::string& name : names) {
    if (taken++ >= kMaxInfoNames) break;
    char marks[kInfoMinutes + 1] = {};
    for (int i = 0; i < kInfoMinutes; ++i) {
      tm when{};
      gmtimeSafe(&when, start + 60 * i);
      NameList found;
      collectFiles(found, &when, 0, name.c_str(), network, false, false, false, _log);
      if (found.empty()) {
        marks[i] = '0';
      } else if (found.front().find(".zip") != std::string::npos) {
        int firstSecond = 0;
        marks[i] = static_cast<char>('0' + channelsInZip(found.front().c_str(), firstSecond));
      } else {
        marks[i] = 'x';
      }
    }
    appendFormat(text, "%s,%s,%d\n", name.c_str(), marks, storing);
  }
  return replaceText(path, text, _log);
}

CollectSource SeisServerState::collectSource(const char* network) {
  CollectSource source;
  source.archiveTemplate = _archive.getExtractArchive().getTemplate();
  source.downloadFolder = downloadDir;
  source.network = network != nullptr ? network : "";
  source.channels = channelNames();
  return source;
}

int SeisServerState::collectFiles(NameList& out, const tm* start, int minutes, const char* site,
                                  const char* network, bool withSettings, bool withTriggers, bool retry, Log* log) {
  if (start == nullptr) return 0;
  NameList names;
  if (site != nullptr) {
    names.push_back(site);
  } else {
    _siteFolder.siteNames(names, network, log);
  }
  // A missing settings file of this very recorder is written from the mirror.
  const int count = collectArchiveFiles(out, collectSource(network), names, *start, minutes, withSettings, retry, log,
                                        [this] {
                                          copyRecorderId();
                                          _ssFile.writeSettings(_recorderId, _log);
                                        });
  if (withTriggers) {
    const int last = minutes < 9999 ? minutes : 9999;
    for (int i = 0; i <= last; ++i) {
      tm when{};
      addToTmUtc(start, &when, 0, 0, 0, 0, i, 0);
      _trigger.findTrigFiles(out, networkCode(), stationCode(), _rw.getLastPeerId(), when, log);
    }
  }
  return count;
}
