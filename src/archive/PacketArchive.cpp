#include "archive/PacketArchive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>

#include "archive/Gap.h"
#include "archive/GapsTable.h"
#include "archive/SiteFolder.h"
#include "archive/ZipJob.h"
#include "archive/ZipWorker.h"
#include "archive/minuteFiles.h"
#include "archive/minuteRecords.h"
#include "archive/zipJournal.h"
#include "link/MorvathPacket.h"
#include "naming/lastTimeFile.h"
#include "products/SsFile.h"
#include "products/Trigger.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/ReplacementFile.h"
#include "shared/UniqueFd.h"
#include "shared/calendar.h"
#include "shared/dueTime.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/milliseconds.h"
#include "shared/miniseed.h"
#include "shared/operatorNotice.h"
#include "shared/printing.h"
#include "shared/randomNumbers.h"
#include "shared/safeName.h"
#include "shared/sharedFolder.h"
#include "shared/textHelpers.h"
#include "shared/userFolders.h"

namespace {

constexpr std::size_t kSeedTimeChars = 21;  // "%4d,%03d,%02d:%02d:%02d.%03d": to milliseconds
constexpr int kMaxCopyBlocks = 30001;
constexpr int kMonitorBackDate = 600;

bool isWaveTriggerType(int type) {
  return type == 3 || type == 4 || type == 5 || type == 7 || type == 8;
}

// Calls f(record, length) for each record of whole records.
template <typename F>
void forEachRecord(const std::string& records, F f) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(records.data());
  for (std::size_t at = 0; at < records.size();) {
    const RecordSpan span = recordSpanAt(data + at, records.size() - at);
    if (!span.isRecord || span.length == 0 || span.length > records.size() - at) return;
    f(data + at, span.length);
    at += span.length;
  }
}

// The SEED time text of hptime cut to milliseconds.
void seedTime(hptime_t t, char (&out)[32]) {
  char full[40] = {};
  ms_hptime2seedtimestr(t, full, 1);
  copyCutTo(out, kSeedTimeChars + 1, full);
}

}  // namespace

PacketArchive::PacketArchive() : _lastRingPurge(clockNowSeconds()) { _buffer.reserve(kBufferSize); }

PacketArchive::~PacketArchive() {
  // Records already acknowledged to the recorder are never dropped. The
  // session's other members may be gone already: the records are only
  // appended, nothing is finished.
  if (!_buffer.empty()) writeBuffer(false);
  abandonDownload();
  // A merge would finish its minute with borrowed members: only the line,
  // and the minute let go in the gap table (the hub's, which outlives every
  // session), due again.
  giveUpHeldDownloads();
  // The gap table is borrowed and may be gone: only the line. The ".last"
  // time was not moved past these minutes, so the next session's restart
  // gap covers them.
  while (!_unstored.empty()) reportUnstored(_unstored.begin()->first, false);
}

void PacketArchive::setArchiveTemplates(const char* template1, const char* template2, int format1,
                                        int format2) {
  _archive[0].setTemplateIfGiven(template1);
  _archive[1].setTemplateIfGiven(template2);
  _archive[0].setFileType(format1);
  _archive[1].setFileType(format2);
}

void PacketArchive::setExtractArchiveTemplate(const char* text) {
  if (text != nullptr && text[0] != '\0') {
    _archive[2].setTemplate(text);
  } else {
    _archive[2].setTemplate(_archive[0].getTemplate());
  }
}

void PacketArchive::setArchiveDays(int days1, int days2) {
  _archive[0].setKeepDays(days1);
  _archive[1].setKeepDays(days2);
}

void PacketArchive::setTrigWave(int preSeconds, int postSeconds, bool enabled) {
  _trigPreSecs = preSeconds;
  _trigPostSecs = postSeconds;
  _trigWave = enabled;
}

ArchiveFile& PacketArchive::getArchive(int index) {
  return _archive[index < 0 || index > 2 ? 0 : index];
}

// --- identity ---------------------------------------------------------------

bool PacketArchive::isAcceptedCode(const char* code, const char* what) {
  if (code != nullptr && isSafePathCode(code) && std::strchr(code, '%') == nullptr) return true;
  Log::logf(_log, "PacketArchive, %s code [%s] refused: not a safe name", what,
            code != nullptr ? code : "");
  return false;
}

void PacketArchive::setNetwork(const char* code) {
  if (!isAcceptedCode(code, "network")) return;
  copyCut(_network, code);
}

void PacketArchive::setLocation(const char* code) {
  if (!isAcceptedCode(code, "location")) return;
  copyCut(_location, code);
}

void PacketArchive::setStation(const char* name) {
  if (name != nullptr && name[0] != '\0') setStationName(name);
}

bool PacketArchive::setStationName(const char* name) {
  if (name == nullptr) return false;
  char station[kStationSize];
  copyCut(station, name);  // the first 5 characters
  if (!isAcceptedCode(station, "station")) return false;
  if (_station[0] != '\0' && std::strcmp(station, _station) == 0) return true;
  _monitor.clearStation(_station);
  _monitor.clearStation(station);
  copyCut(_station, station);
  return true;
}

bool PacketArchive::updateFolderName() {
  char folder[kFolderSize];
  formatCut(folder, sizeof folder, "%s.%08x", _station, _serial);
  const bool same = std::strcmp(folder, _folder) == 0;
  copyCut(_folder, folder);
  return same;
}

bool PacketArchive::setNetLocStn(const char* text, uint32_t serial) {
  _serial = serial;
  char fields[3][8] = {};
  const std::size_t limits[3] = {2, 2, 5};
  std::size_t lengths[3] = {};
  bool present[3] = {false, false, false};
  int field = 0;
  if (text != nullptr) {
    present[0] = true;
    for (const char* p = text; *p != '\0'; ++p) {
      char c = *p;
      if (c == '.' || c == ':') {
        if (++field > 2) {
          Log::logf(_log, "BAD PacketArchive.setNetLocStn %s", text);
          break;
        }
        present[field] = true;
        continue;
      }
      if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 122) c = '_';
      if (lengths[field] < limits[field]) fields[field][lengths[field]++] = c;
    }
  }
  char network[kCodeSize];
  char location[kCodeSize];
  char station[kStationSize];
  copyCut(network, present[0] ? fields[0] : _network);
  copyCut(location, present[1] ? fields[1] : _location);
  copyCut(station, present[2] ? fields[2] : "");
  trimTail(network);
  trimTail(location);
  trimTail(station);
  if (network[0] == '\0') copyCut(network, "__");
  if (location[0] == '\0') copyCut(location, "_");
  if (station[0] == '\0') copyCut(station, "_");
  if (isAcceptedCode(network, "network")) copyCut(_network, network);
  if (isAcceptedCode(location, "location")) copyCut(_location, location);
  setStationName(station);
  return updateFolderName();
}

const char* PacketArchive::getNetLocStn() {
  formatCut(_netLocSta, sizeof _netLocSta, "%s.%s.%s", _network, _location, _station);
  return _netLocSta;
}

// --- intake -----------------------------------------------------------------

int PacketArchive::addPacket(const MorvathPacket& packet) {
  if (packet.payload == nullptr || packet.payloadLen == 0) return 1;
  if (packet.type == kPacketMinSeed) return addMiniSeedRecord(packet);
  if (packet.type == kPacketTrigger) return addTriggerReport(packet);
  return 1;
}

int PacketArchive::addMiniSeedRecord(const MorvathPacket& packet) {
  // 1. Repeat filter.
  const bool channelRead = packet.getMiniSeedChannel(_recChannel);
  const hptime_t start = packet.getStartHpTime();
  if (channelRead && std::strcmp(_recChannel, _lastChannel) == 0 && start == _lastStart) return 1;
  copyCut(_lastChannel, _recChannel);
  _lastStart = start;

  // 2. The copy and its codes.
  auto copy = std::make_unique<MorvathPacket>(packet);
  char station[kStationSize] = {};
  char network[kCodeSize] = {};
  char location[kCodeSize] = {};
  copy->getMiniSeedCodes(station, network, location);
  copyCut(_recStation, station);
  copyCut(_recNetwork, network);

  // The payload must be one whole record: libmseed trusts the record's own
  // length, and a cut record would shift every later one of its minute.
  const uint8_t* data = copy->payload.get();
  const std::size_t size = copy->payloadLen;
  const RecordSpan span = recordSpanAt(data, size);
  if (!span.isRecord || span.length != size || size > static_cast<std::size_t>(kMaxPayload)) {
    Log::logf(_log, "Not sane packet. deleted");
    return 0;
  }
  // 3. libmseed reports a damaged record in the "miniseed" log.
  MSRecord* msr = nullptr;
  std::unique_lock<std::mutex> unpacking(msUnpackMutex);
  msr_unpack(reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<int>(size), &msr, 1,
             1);
  if (msr != nullptr) msr_free(&msr);
  unpacking.unlock();
  // 4. Sanity: rate 10..10000, a 3-character channel that can name a file.
  const double rate = copy->getSampleRate();
  if (!std::isfinite(rate) || rate < 10.0 || rate > 10000.0 || !channelRead ||
      std::strlen(_recChannel) != 3 || !isSafePathCode(_recChannel)) {
    Log::logf(_log, "Not sane packet. deleted");
    return 0;
  }
  // Codes that would reach folder and file names.
  if (!isAcceptedCode(_recStation, "station") || !isAcceptedCode(_recNetwork, "network")) {
    Log::logf(_log, "Not sane packet. deleted");
    return 0;
  }
  if (isAcceptedCode(location, "location")) copyCut(_location, location);

  // 5. Station and marker.
  if (std::strncmp(_recStation, _station, 5) == 0 && std::strncmp(_recNetwork, _network, 2) == 0) {
    if (_sites != nullptr) _sites->touchMarker(_station, _network, _serial, _log);
  } else {
    if (_sites != nullptr) {
      if (_station[0] != '\0') _sites->removeMarker(_station, _network, _serial, _log);
      _sites->createMarker(_recStation, _recNetwork, copy->from, _log);
    }
    copyCut(_network, _recNetwork);
    if (_recStation[0] != '\0') setStationName(_recStation);
    formatCut(_folder, sizeof _folder, "%s.%08x", _station, copy->from);
    char upload[kScratchSize];
    if (formatCut(upload, sizeof upload, "%supload/%s/", baseDir, _folder)) {
      // Made and its mode set through its own descriptor: a link at its
      // name (or at any folder below the base folder) is never entered.
      UniqueFd folder(openSharedFolder(upload));
      if (!folder.isOpen()) {
        Log::logf(_log, "PacketArchive.addPacket(), upload folder %s refused: %s", upload, openErrorText(errno));
      }
    }
  }
  // 6.
  _serial = copy->from;
  updateFolderName();
  // 7., 8. Channel and slot.
  registerChannel(_recChannel);
  int slot = 0;
  if (std::strcmp(_recChannel, "SUM") == 0) {
    slot = ChannelNames::kSumSlot;
  } else {
    for (int i = 0; i < ChannelNames::kSlots; ++i) {
      if (std::strncmp(_channels.names[i], _recChannel, 3) == 0) {
        slot = i;
        break;
      }
    }
  }
  // 9. Gap line (the first record of a slot too).
  if (start != _lastEnd[slot]) {
    char endText[32];
    char startText[32];
    seedTime(_lastEnd[slot], endText);
    seedTime(start, startText);
    Log::logf(_log, "GAP %s End:%s  Start:%s  %0.3f  sps:%d", _recChannel, endText, startText,
              static_cast<double>(start - _lastEnd[slot]) / 1e6, static_cast<int>(rate));
  }
  _lastEnd[slot] = copy->getEndHpTime();
  // 10. The buffer owns the copy until its batch is written, which is
  // never before the next record arrives.
  const MorvathPacket* kept = copy.get();
  bufferPacket(std::move(copy));
  monitorPacketIfEnabled(*kept);
  if (_ringEnabled) sendMiniseedToRing(*kept);
  return 1;
}

void PacketArchive::bufferPacket(std::unique_ptr<MorvathPacket> packet) {
  const time_t start = fromEpoch2000(packet->getStartSeconds2000());
  if (_gaps != nullptr && _folder[0] != '\0') _gaps->setDataTime(_folder, start);
  const bool fast = packet->type == kPacketMinSeed && packet->getSampleRate() > kFastRate;
  const std::size_t room = fast ? kFastBatch : kBatch;
  if (_buffer.size() >= room) write();
  _buffer.push_back(std::move(packet));
}

bool PacketArchive::registerChannel(const char* name) {
  if (name == nullptr) {
    Log::logf(_log, "Channame==NULL.  Is that right?");
    return false;
  }
  if (std::strlen(name) != 3) {
    Log::logf(_log, "Channame==%s?  Is that right?", name);
    return false;
  }
  int slot;
  if (std::strcmp(name, "SUM") == 0) {
    slot = ChannelNames::kSumSlot;
  } else {
    switch (name[2]) {
      case 'E':
        slot = 0;
        break;
      case 'N':
        slot = 1;
        break;
      case 'I':
      case 'O':
        slot = 3;
        break;
      default:
        slot = 2;
        break;
    }
  }
  if (std::strncmp(_channels.names[slot], name, 3) != 0) {
    copyCut(_channels.names[slot], name);
    if (slot <= 2) {
      const char letters[4] = {'E', 'N', 'Z', 'O'};
      for (int i = 0; i < 4; ++i) {
        formatCut(_channels.names[i], sizeof _channels.names[i], "%.2s%c", name, letters[i]);
        Log::logf(_log, "Chan %d=%s", i, _channels.names[i]);
      }
    }
  }
  const bool first = !_channelSeen[slot];
  _channelSeen[slot] = true;
  return first;
}

int PacketArchive::addTriggerReport(const MorvathPacket& packet) {
  MorvathPacket copy(packet);
  if (_trigger == nullptr ||
      !_trigger->processTrigger(copy, _network, _station, _location, _channels.names[2], _serial)) {
    Log::logf(_log, "Trigger rejected. trigger sleep=%dsecs",
              _trigger != nullptr ? _trigger->getMinInterval() : 0);
    return 0;
  }
  queueTriggerWaves(copy);
  monitorPacketIfEnabled(copy);
  return 1;
}

void PacketArchive::queueTriggerWaves(const MorvathPacket& packet) {
  TriggerRecord record;
  if (!packet.getTrigger(record) || !isWaveTriggerType(record.type) || !_trigWave) return;
  if (_gaps == nullptr) return;
  if (_folder[0] == '\0') {
    // Gaps are filed per recorder; before the first record there is none.
    Log::logf(_log, "PacketArchive, trigger before the first record: no trigger waves queued");
    return;
  }
  const time_t t = fromEpoch2000(record.seconds);
  const time_t lastMinute = (t + _trigPostSecs) / 60 * 60;
  const time_t firstMinute = (t - _trigPreSecs) / 60 * 60;
  if (_trigBackfill) {
    for (time_t m = lastMinute; m >= firstMinute; m -= 60) {
      _gaps->push(_folder, m, 59, DLTRIG, _log);
    }
    _gaps->pushBuildTrigger(_folder, t, lastMinute + 61, _log);
  } else {
    _gaps->pushBuildTrigger(_folder, t, t + _trigPostSecs, _log);
  }
}

void PacketArchive::addRestartGap(const MorvathPacket& packet) {
  if (_restartGapAdded) return;
  _restartGapAdded = true;
  const uint32_t seconds2000 = packet.getStartSeconds2000();
  const time_t t = fromEpoch2000(seconds2000);
  Log::logf(_log, "Adding Restart Gap [%s], %ld=%d", _station, static_cast<long>(t),
            static_cast<int>(seconds2000));
  if (_gaps != nullptr) _gaps->addRestartGap(_folder, t, _log);
}

std::unique_ptr<Gap> PacketArchive::popGap(int lag, bool blindToo) {
  if (_gaps == nullptr) return nullptr;
  return _gaps->popGap(_folder, _log, lag, blindToo);
}

void PacketArchive::endMinuteAsk(time_t t, bool settled) {
  if (_gaps != nullptr) _gaps->endMinuteAsk(_folder, t, settled);
}

bool PacketArchive::pushMinuteAgain(time_t t, int type, bool asked, std::string* whyNot) {
  if (_gaps == nullptr) {
    if (whyNot != nullptr) *whyNot = "no gap table";
    return false;
  }
  return _gaps->pushMinuteAgain(_folder, t, type, asked, _log, whyNot);
}

void PacketArchive::deleteBackfills() {
  Log::logf(_log, "Deleting Backfills");
  if (_gaps != nullptr) {
    // Minutes said to be queued for backfill are dropped: each said once,
    // where the operator looks.
    for (const std::string& gap : _gaps->removeBackfills(_folder)) {
      operatorNotice(_log, "PacketArchive.deleteBackfills(), %s given up: backfill is off", gap.c_str());
    }
  }
  // A held backfill minute went with them: said so if it is given up.
  for (HeldDownload& h : _heldDownloads) h.whyNot = "backfill is off";
}

int PacketArchive::getTeleMask() const {
  return _ssFile != nullptr ? _ssFile->teleChannelCount() : 0;
}

int PacketArchive::getStoringMask() const {
  return _ssFile != nullptr ? _ssFile->storingChannelCount() : 0;
}

// --- minute files -----------------------------------------------------------

bool PacketArchive::triggeredWithin(int seconds) const {
  return _trigger != nullptr && _trigger->triggeredWithin(seconds);
}

std::string PacketArchive::minutePath(int archive, time_t t) {
  if (t <= 0) return std::string();
  char path[ArchiveFile::kPathSize];
  _archive[archive].getPathAtTime(path, sizeof path, _network, _station, _serial, t, 0,
                                  archiveExtensions[kFileTypeMs], false);
  return path;
}

void PacketArchive::noteWritten(int archive, const std::string& path, time_t t) {
  Minute* reopened = nullptr;
  for (Minute& m : _pending) {
    if (m.archive != archive) continue;
    if (m.path == path) {
      reopened = &m;
    } else if (m.due == 0) {
      m.due = clockNowSeconds() + kHoldOffSeconds;  // left: finished after its hold-off
    }
  }
  if (reopened != nullptr) {
    reopened->due = 0;
    return;
  }
  Minute m;
  m.path = path;
  m.archive = archive;
  m.t = t;
  // Before its first record: a kill at any instant leaves the minute named.
  m.owed = noteOwed(archive, path);
  _pending.push_back(m);
}

std::string PacketArchive::noteOwed(int archive, const std::string& path) {
  if (!_zipArchive || _archive[archive].getFileType() != kFileTypeMs) return std::string();
  return noteOwedZip(path.c_str(), _folder, _serial, _channels, _log);
}

bool PacketArchive::isPending(int archive, const std::string& path) const {
  for (const Minute& m : _pending) {
    if (m.archive == archive && m.path == path) return true;
  }
  return false;
}

void PacketArchive::noteStoredIn(int archive, const std::string& path, dev_t device) {
  for (Minute& m : _pending) {
    if (m.archive != archive || m.path != path) continue;
    if (m.stored && m.device != device && !m.owed.empty() && m.elsewhere < kMaxElsewhere) {
      ++m.elsewhere;
      if (!noteOwed(archive, path).empty()) {
        Log::logf(_log, "PacketArchive.write(), %s now lies on another file system: its earlier records "
                  "stay named as owed a zip", path.c_str());
      }
    }
    m.stored = true;
    m.device = device;
  }
}

void PacketArchive::finishDue() {
  if (triggeredWithin(kTriggerHoldSeconds)) {
    // Kept fresh for the purges while the trigger holds them.
    for (const Minute& m : _pending) setFileTime(m.path.c_str(), clockNowSeconds());
    return;
  }
  const time_t now = clockNowSeconds();
  for (std::size_t i = 0; i < _pending.size();) {
    // Due from the second after due; one further ahead than the hold-off
    // means the clock went back, and is due now rather than after the step.
    if (_pending[i].due != 0 && isDueNow(now, _pending[i].due + 1, kHoldOffSeconds + 1)) {
      const Minute m = _pending[i];
      _pending.erase(_pending.begin() + static_cast<std::ptrdiff_t>(i));
      finishMinute(m);
    } else {
      ++i;
    }
  }
}

void PacketArchive::write() { writeBuffer(true); }

void PacketArchive::writeBuffer(bool finishing) {
  if (_buffer.empty()) {
    Log::logf(_log, "PacketArchive.write(), but _index==0 %s, forcewrite=%d", _station, 0);
    return;
  }
  const MorvathPacket& first = *_buffer.front();
  const time_t t = fromEpoch2000(first.getStartSeconds2000());
  const bool oneByOne = finishing && triggeredWithin(kTriggerModeSeconds);
  const bool records = first.type == kPacketMinSeed;
  // Each record belongs to the minute it starts in, as in the recorder's
  // own minute files, so that a download of a minute and the live records
  // describe the same records. The batch's minutes, oldest first.
  std::vector<time_t> minutes;
  if (records && !_downloaded.empty()) {
    // Records a download brought already are not written twice.
    std::vector<std::unique_ptr<MorvathPacket>> fresh;
    for (auto& p : _buffer) {
      const time_t start = fromEpoch2000(p->getStartSeconds2000());
      if (!isDownloaded(*p, start / 60 * 60)) fresh.push_back(std::move(p));
    }
    _buffer.swap(fresh);
  }
  if (records) {
    for (const auto& p : _buffer) {
      const time_t start = fromEpoch2000(p->getStartSeconds2000());
      const time_t minute = start / 60 * 60;
      if (start > 0 && std::find(minutes.begin(), minutes.end(), minute) == minutes.end()) {
        minutes.push_back(minute);
      }
    }
    std::sort(minutes.begin(), minutes.end());
  }
  std::vector<std::string> paths[2];  // per archive, the path of each of minutes
  for (int a = 0; a < 2; ++a) {
    if (!_archive[a].isEnabled()) continue;
    for (const time_t minute : minutes) {
      paths[a].push_back(minutePath(a, minute));
      if (paths[a].back().empty()) continue;
      // The newest last, so that it is the one left open.
      if (finishing) {
        noteWritten(a, paths[a].back(), minute);
      } else if (!isPending(a, paths[a].back())) {
        noteOwed(a, paths[a].back());  // never finished here: the next start zips it
      }
    }
  }
  if (finishing) {
    const std::size_t pendingBefore = _pending.size();
    finishDue();
    if (_pending.size() != pendingBefore) writeLastTime(t);
  }

  if (records) {
    for (int a = 0; a < 2; ++a) {
      if (!_archive[a].isEnabled()) continue;
      if (oneByOne) {
        // After a trigger each record is appended on its own.
        for (const auto& p : _buffer) {
          const time_t start = fromEpoch2000(p->getStartSeconds2000());
          const std::size_t i = static_cast<std::size_t>(
              std::find(minutes.begin(), minutes.end(), start / 60 * 60) - minutes.begin());
          if (start <= 0 || i >= paths[a].size() || paths[a][i].empty()) continue;
          int error = 0;
          dev_t device = 0;
          if (!appendToMinute(paths[a][i].c_str(), p->payload.get(), p->payloadLen, _log, &error, &device)) {
            noteUnstored(paths[a][i], start, {recordKey(p->payload.get(), p->payloadLen)}, error);
          } else if (finishing) {
            noteStoredIn(a, paths[a][i], device);
          }
        }
        continue;
      }
      // One append per minute: a batch that straddles a minute is two.
      for (std::size_t i = 0; i < minutes.size(); ++i) {
        if (paths[a][i].empty()) continue;
        const auto inMinute = [&](const std::unique_ptr<MorvathPacket>& p) {
          return fromEpoch2000(p->getStartSeconds2000()) / 60 * 60 == minutes[i];
        };
        std::string bytes;
        for (const auto& p : _buffer) {
          if (inMinute(p)) bytes.append(reinterpret_cast<const char*>(p->payload.get()), p->payloadLen);
        }
        int error = 0;
        dev_t device = 0;
        if (!appendToMinute(paths[a][i].c_str(), reinterpret_cast<const uint8_t*>(bytes.data()),
                            bytes.size(), _log, &error, &device)) {
          std::set<RecordKey> keys;
          for (const auto& p : _buffer) {
            if (inMinute(p)) keys.insert(recordKey(p->payload.get(), p->payloadLen));
          }
          noteUnstored(paths[a][i], minutes[i], keys, error);
        } else if (finishing) {
          noteStoredIn(a, paths[a][i], device);
        }
      }
    }
  }
  _buffer.clear();
}

void PacketArchive::finishSession() {
  if (!_buffer.empty()) write();
  // The link has ended: a kept download may wait a while for the zip
  // worker, no longer; one still held then is asked again later.
  for (int waited = 0; !_heldDownloads.empty(); waited += kHeldRetryMicros) {
    retryHeldDownloads();
    if (_heldDownloads.empty()) break;
    if (waited >= kHeldDownloadWaitSeconds * 1000000) {
      giveUpHeldDownloads();
      break;
    }
    sleepMicros(kHeldRetryMicros);
  }
  if (_pending.empty()) return;
  time_t latest = 0;
  const std::vector<Minute> all = _pending;
  _pending.clear();
  for (const Minute& m : all) {
    finishMinute(m);
    if (m.t > latest) latest = m.t;
  }
  while (!_unstored.empty()) reportUnstored(_unstored.begin()->first, true);
  writeLastTime(latest);
}

void PacketArchive::shutdownWrite() {
  if (!_buffer.empty()) write();
  // Those still held stay queued as backfill: the gap table is saved at the
  // stop.
  retryHeldDownloads();
  // No finish will come for these minutes before the process ends.
  while (!_unstored.empty()) reportUnstored(_unstored.begin()->first, true);
}

void PacketArchive::finishWrite(const char* path, int archiveIndex, time_t t) {
  Minute m;
  m.path = path != nullptr ? path : "";
  m.archive = archiveIndex == 1 ? 1 : 0;
  m.t = t;
  finishMinute(m);
}

void PacketArchive::finishMinute(const Minute& minute) {
  const char* path = minute.path.c_str();
  const bool unstored = _unstored.count(minute.path) != 0;
  if (unstored) reportUnstored(minute.path, true);
  if (!isRegularFile(path)) {
    if (!unstored) Log::logf(_log, "finishWrite msFile==null  wavePath=%s", path);
    // Records of this session that reached it are hidden, not lost (a disk
    // unmounted under the archive's link): the zip worker keeps the minute
    // owed and looks for it again. Otherwise none of ours is owed a zip.
    if (!minute.stored || minute.owed.empty()) {
      clearOwedZip(minute.owed);
      return;
    }
  }
  auto job = std::make_unique<ZipJob>();
  copyCut(job->path, path);
  copyCut(job->folder, _folder);
  job->serial = _serial;
  job->fileType = _archive[minute.archive].getFileType();
  job->zip = _zipArchive;
  job->channels = _channels;
  job->owed = minute.owed.empty() ? noteOwed(minute.archive, minute.path) : minute.owed;
  if (_trigger != nullptr) {
    tm when;
    gmtimeSafe(&when, minute.t);
    _trigger->findTrigFiles(job->files, _network, _station, _serial, when, _log);
  }
  if (_ssFile != nullptr) _ssFile->writeSettings(_folder, _log);
  minuteZipWorker.push(std::move(job), _log);
  Log::logf(_log, "Zip minute to [%s].", path);
  if (_finishCount > 60 + randomInt(60)) {
    _archive[minute.archive].purgeOld();
    _finishCount = 0;
  } else {
    ++_finishCount;
  }
}

void PacketArchive::writeLastTime(time_t t) {
  if (ramDiskOrBaseDir()[0] == '\0' || std::strstr(_folder, "nil.") != nullptr ||
      std::strlen(_folder) < 2) {
    return;
  }
  // Never past a minute that was not stored: the next session's restart gap
  // starts from this time.
  if (!_unstoredMinutes.empty() && t >= *_unstoredMinutes.begin()) {
    t = *_unstoredMinutes.begin() - 1;
  }
  char path[kLastTimePathSize];
  if (!lastTimeFilePath(path, _folder)) return;
  ReplacementFile file(path, _log);
  if (!file.open()) {
    makeDirsf("%stime/", ramDiskOrBaseDir());
    if (!file.open()) {
      Log::logf(_log, "PacketArchive.writeLastTime(), cannot write %s", path);
      return;
    }
  }
  std::fprintf(file.file(), "%ld", static_cast<long>(t));
  if (!file.commit()) Log::logf(_log, "PacketArchive.writeLastTime(), cannot write %s", path);
}

void PacketArchive::touchLastTime() {
  char path[kLastTimePathSize];
  if (!lastTimeFilePath(path, _folder)) return;
  if (!isRegularFile(path)) {
    writeLastTime(clockNowSeconds());
  } else {
    setFileTime(path, clockNowSeconds());
  }
}

char* PacketArchive::makeZipPath(const tm& when, char* out, std::size_t size) {
  if (size == 0) return out;
  out[0] = '\0';
  char path[ArchiveFile::kPathSize];
  _archive[0].makePath(path, sizeof path, _network, _station, _serial, when, 0,
                       archiveExtensions[kFileTypeMs], false);
  if (path[0] == '\0') return out;
  char zip[kMinuteZipPathSize];
  if (!minuteZipPath(path, zip)) {
    Log::logf(_log, "PacketArchive.makeZipPath(), no zip name for %s: it would not fit", path);
    return out;
  }
  if (!copyCutTo(out, size, zip)) out[0] = '\0';
  return out;
}

bool PacketArchive::dezip(const char* path) { return dezipMinute(path, _log); }

int PacketArchive::addMiniseed(const uint8_t* data, int size, time_t t, int step) {
  if (step == 0) _download.clear();  // an earlier download never finished
  if (size > 0 && data != nullptr) {
    _download.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  if (step != 2) return 0;
  // Records acknowledged and still buffered go to their minutes first, so
  // that the merge knows them.
  if (!_buffer.empty()) write();
  std::string bytes;
  bytes.swap(_download);
  const time_t minute = t / 60 * 60;
  MinuteRecordFilter filter;
  filter.station = _station;
  filter.network = _network;
  filter.from = MS_EPOCH2HPTIME(static_cast<int64_t>(minute));
  filter.to = MS_EPOCH2HPTIME(static_cast<int64_t>(minute) + 60);
  const TakenRecords taken =
      takeMinuteRecords(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), filter);
  char when[32];
  formatTimeUtc(when, minute);
  if (taken.otherRecords > 0 || taken.strayBytes > 0) {
    Log::logf(_log,
              "PacketArchive.addMiniseed(), download of %s %s: %d records taken, dropped %d "
              "records of another station or minute and %zu bytes that were no whole record",
              _station, when, taken.records, taken.otherRecords, taken.strayBytes);
  }
  if (taken.records == 0) return 0;  // nothing the minute could hold: it stays as it is
  HeldDownload held;
  bool allMerged = true;
  std::string failed[2];  // minute files this download could not be stored in
  int failedError[2] = {};
  for (int a = 0; a < 2; ++a) {
    if (!_archive[a].isEnabled()) continue;
    const std::string path = minutePath(a, minute);
    if (path.empty()) {
      printMsg("strlen(pth)==0\n");
      allMerged = false;
      continue;
    }
    int error = 0;
    const MinuteMerge result = mergeDownload(a, path, minute, taken.bytes, error);
    if (result == MinuteMerge::kHeld) {
      // The session does not wait for the zip: the minute is merged after it.
      Log::logf(_log, "PacketArchive.addMiniseed(), %s is being zipped: %d downloaded records wait "
                "until its zip is placed", path.c_str(), taken.records);
      held.paths[a] = path;
    } else if (result == MinuteMerge::kFailed) {
      allMerged = false;
      failed[a] = path;
      failedError[a] = error != 0 ? error : EIO;
    }
  }
  if (!failed[0].empty() || !failed[1].empty()) {
    reportUnstoredDownload(failed, failedError, minute, taken.records);
  }
  if (!held.paths[0].empty() || !held.paths[1].empty()) {
    held.minute = minute;
    held.records = taken.bytes;
    held.count = taken.records;
    held.failed = !allMerged;
    held.whyNot = "no gap table";
    held.queued = _gaps != nullptr && _gaps->pushHeldMinute(_folder, minute, _log, &held.whyNot);
    if (held.queued) held.whyNot = "its gap left the gap list";
    if (_heldDownloads.size() >= kMaxHeldDownloads) {
      // Its minute stays held while this download of it waits.
      giveUpHeld(_heldDownloads.front(), _heldDownloads.front().minute != minute);
      _heldDownloads.erase(_heldDownloads.begin());
    }
    _heldDownloads.push_back(std::move(held));
    return taken.records;
  }
  if (allMerged) downloadStored(minute, taken.bytes);
  return taken.records;
}

MinuteMerge PacketArchive::mergeDownload(int archive, const std::string& path, time_t minute,
                                         const std::string& records, int& error) {
  int added = 0;
  error = 0;
  // A minute still written, or waiting for its hold-off, is finished then,
  // and is named as owed already; any other is named before the merge
  // unzips it.
  const bool pending = isPending(archive, path);
  const std::string owed = pending ? std::string() : noteOwed(archive, path);
  const MinuteMerge result = mergeIntoMinute(path.c_str(), records, added, _log, &error);
  if (result == MinuteMerge::kMerged) noteStored(path, records);
  if (result == MinuteMerge::kMerged && added > 0) {
    Log::logf(_log, "PacketArchive.addMiniseed(), %d downloaded records merged into %s", added,
              path.c_str());
  }
  if (result != MinuteMerge::kMerged || added == 0 || pending) {
    clearOwedZip(owed);  // the minute is as it was, or is finished later
    return result;
  }
  Minute m;
  m.path = path;
  m.archive = archive;
  m.t = minute;
  m.owed = owed;
  m.stored = true;
  finishMinute(m);
  return result;
}

void PacketArchive::downloadStored(time_t minute, const std::string& records) {
  bool unstored = false;  // live records of the minute still wait for their retry
  for (const auto& u : _unstored) unstored = unstored || u.second.t - u.second.t % 60 == minute;
  if (!unstored) _unstoredMinutes.erase(minute);
  // The same records may still come live (a recorder that lags behind its
  // card): those are in the minute already.
  for (auto it = _downloaded.begin(); it != _downloaded.end();) {
    it = it->first + kDownloadedMinutesKept * 60 < minute ? _downloaded.erase(it) : std::next(it);
  }
  std::set<RecordKey>& keys = _downloaded[minute];
  forEachRecord(records, [&](const uint8_t* record, std::size_t length) {
    keys.insert(recordKey(record, length));
  });
}

void PacketArchive::retryHeldDownloads() {
  for (std::size_t i = 0; i < _heldDownloads.size();) {
    HeldDownload& h = _heldDownloads[i];
    for (int a = 0; a < 2; ++a) {
      if (h.paths[a].empty()) continue;
      int error = 0;
      const MinuteMerge result = mergeDownload(a, h.paths[a], h.minute, h.records, error);
      if (result == MinuteMerge::kHeld) continue;
      if (result == MinuteMerge::kFailed) {
        std::string failed[2];
        int failedError[2] = {};
        failed[a] = h.paths[a];
        failedError[a] = error != 0 ? error : EIO;
        reportUnstoredDownload(failed, failedError, h.minute, h.count);
        h.failed = true;
      }
      h.paths[a].clear();
    }
    if (!h.paths[0].empty() || !h.paths[1].empty()) {
      ++i;
      continue;
    }
    if (!h.failed) {
      downloadStored(h.minute, h.records);
      // Stored: the backfill that stood in for it is not needed, unless an
      // archive failed (then the minute is asked again).
      bool again = false;  // a later download of the minute is held too
      for (const HeldDownload& other : _heldDownloads) {
        again = again || (&other != &h && other.minute == h.minute);
      }
      if (h.queued && !again) _gaps->dropHeldMinute(_folder, h.minute);
    }
    _heldDownloads.erase(_heldDownloads.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void PacketArchive::reportUnstoredDownload(const std::string failed[2], const int error[2],
                                           time_t t, int records) {
  // The recorder keeps the minute: it is asked again once the archive may
  // have been mended, not at once.
  const time_t retry = clockNowSeconds() + kRetryUnstoredSeconds;
  std::string whyNot = "no gap table";
  const bool queued = _gaps != nullptr && _gaps->pushUnstoredMinute(_folder, t, retry, _log, &whyNot);
  const std::string said = queued ? ", the minute is asked again in 10 minutes" : ", not queued: " + whyNot;
  for (int a = 0; a < 2; ++a) {
    if (failed[a].empty()) continue;
    operatorNotice(_log,
                   "PacketArchive.addMiniseed(), minute file %s cannot be written: %s; %d records "
                   "not stored%s",
                   failed[a].c_str(), std::strerror(error[a]), records, said.c_str());
  }
}

void PacketArchive::giveUpHeldDownloads() {
  for (std::size_t i = 0; i < _heldDownloads.size(); ++i) {
    bool later = false;  // a later download of the same minute lets it go itself
    for (std::size_t j = i + 1; j < _heldDownloads.size(); ++j) {
      later = later || _heldDownloads[j].minute == _heldDownloads[i].minute;
    }
    giveUpHeld(_heldDownloads[i], !later);
  }
  _heldDownloads.clear();
}

void PacketArchive::giveUpHeld(const HeldDownload& held, bool release) {
  bool queued = held.queued;
  // Let go, the minute is due again; the line says so only when its gap
  // is still there to be asked.
  if (queued && release) queued = _gaps != nullptr && _gaps->releaseHeldMinute(_folder, held.minute);
  const std::string said = queued ? ", the minute stays queued for backfill" : ", not queued: " + held.whyNot;
  for (int a = 0; a < 2; ++a) {
    if (held.paths[a].empty()) continue;
    operatorNotice(_log,
                   "PacketArchive.addMiniseed(), minute file %s is still being zipped: %d "
                   "downloaded records not stored%s",
                   held.paths[a].c_str(), held.count, said.c_str());
  }
}

void PacketArchive::noteUnstored(const std::string& path, time_t t, const std::set<RecordKey>& keys,
                                 int error) {
  Unstored& u = _unstored[path];
  if (u.keys.empty()) {
    u.t = t;
    u.error = error != 0 ? error : EIO;
  }
  u.keys.insert(keys.begin(), keys.end());
  _unstoredMinutes.insert(t - t % 60);
  if (_unstoredMinutes.size() > kMaxUnstoredMinutes) {
    _unstoredMinutes.erase(std::prev(_unstoredMinutes.end()));  // only the earliest holds ".last" back
  }
}

void PacketArchive::reportUnstored(const std::string& path, bool queue) {
  const auto it = _unstored.find(path);
  if (it == _unstored.end()) return;
  const Unstored u = it->second;
  const std::string file = it->first;  // path may be this very key
  _unstored.erase(it);
  // Unasked (the session is going), the next session's restart gap covers the minute.
  std::string whyNot = "no gap table";
  const bool queued = queue && _gaps != nullptr && _gaps->pushUnstoredMinute(_folder, u.t, 0, _log, &whyNot);
  const std::string said =
      queued ? ", the minute is queued for backfill" : queue ? ", not queued: " + whyNot : std::string();
  operatorNotice(_log,
                 "PacketArchive.write(), minute file %s cannot be written: %s; %d records not "
                 "stored%s",
                 file.c_str(), std::strerror(u.error), static_cast<int>(u.keys.size()), said.c_str());
}

void PacketArchive::noteStored(const std::string& path, const std::string& records) {
  const auto it = _unstored.find(path);
  if (it == _unstored.end()) return;
  // Only records the merge stored are forgotten; the others keep their retry.
  forEachRecord(records, [&](const uint8_t* record, std::size_t length) {
    it->second.keys.erase(recordKey(record, length));
  });
  if (it->second.keys.empty()) _unstored.erase(it);
}

bool PacketArchive::isDownloaded(const MorvathPacket& packet, time_t minute) const {
  const auto it = _downloaded.find(minute);
  return it != _downloaded.end() &&
         it->second.count(recordKey(packet.payload.get(), packet.payloadLen)) != 0;
}

void PacketArchive::abandonDownload() { _download.clear(); }

FILE* PacketArchive::addFilePath(const char* path, const uint8_t* data, int size, FILE* handle) {
  if (handle == nullptr) {
    if (path == nullptr) {
      Log::logf(_log, "PacketArchive.addFilePath.  path==NULL");
      Log::logf(_log, "NO FILE for [%s]", "");
      return nullptr;
    }
    removeFile(path);
    makeDirs(path, false);
    handle = fopenForWrite(path, false);
    Log::logf(_log, "Opening path to: [%s], ok=%d", path, handle != nullptr ? 1 : 0);
    if (handle == nullptr) {
      Log::logf(_log, "NO FILE for [%s]", path);
      return nullptr;
    }
  }
  if (size > 0 && data != nullptr) std::fwrite(data, 1, static_cast<std::size_t>(size), handle);
  return handle;
}

FILE* PacketArchive::addDownloadFile(const char* name, const uint8_t* data, int size,
                                     FILE* handle) {
  if (handle == nullptr) {
    const char* slash = name != nullptr ? std::strrchr(name, '/') : nullptr;
    const char* fileName = slash != nullptr ? slash + 1 : (name != nullptr ? name : "");
    char path[255];
    const bool fits = _folder[0] != '\0'
                          ? formatCut(path, sizeof path, "%s%s/%s", downloadDir, _folder, fileName)
                          : formatCut(path, sizeof path, "%s%s", downloadDir, fileName);
    if (!fits || !isSafePathCode(fileName) || fileName[0] == '\0') {
      Log::logf(_log, "NO FILE for [%s]", fileName);
      return nullptr;
    }
    return addFilePath(path, data, size, nullptr);
  }
  return addFilePath(nullptr, data, size, handle);
}

// --- monitor folder and ring spool -------------------------------------------

bool PacketArchive::setMonitor(const char* dir, int maxFiles, bool enabled) {
  const bool taken = _monitor.setDir(dir, _log);
  _monitor.setMaxFiles(maxFiles);
  _monitor.setEnabled(enabled && taken);
  return taken;
}

void PacketArchive::monitorPacket(const MorvathPacket& packet) {
  if (_monitor.isFull()) return;
  switch (packet.type) {
    case kPacketMinSeed: {
      const time_t now = clockNowSeconds();
      if (now - _lastSettingsCopy > kSettingsCopySeconds) {
        _lastSettingsCopy = now;
        copyToMonitorIfEnabled("settings.ss");
      }
      _monitor.addPacket(packet, _log);
      break;
    }
    case kPacketFilPart:
      _monitor.addPacket(packet, _log);
      break;
    case kPacketTrigger: {
      TriggerRecord record;
      if (!packet.getTrigger(record) || !isWaveTriggerType(record.type)) break;
      const char* channel =
          _channelSeen[2] && _channels.names[2][0] != '\0' ? _channels.names[2] : _monitorChannel;
      _monitor.writeTriggerXml(packet, _network, _station, _location, channel);
      break;
    }
    default:
      break;
  }
}

void PacketArchive::monitorPacketIfEnabled(const MorvathPacket& packet) {
  if (_monitor.isEnabled()) monitorPacket(packet);
}

bool PacketArchive::copyToMonitor(const char* name) {
  if (name == nullptr || _folder[0] == '\0' || _monitor.getDir()[0] == '\0') return false;
  char source[255];
  if (!formatCut(source, sizeof source, "%s%s/%s", downloadDir, _folder, name)) return false;
  FILE* in = fopenForRead(source);
  if (in == nullptr) {
    // No settings yet: nothing to copy. Something planted there is not read.
    if (isRefusedEntry(errno)) {
      Log::logf(_log, "PacketArchive.copyToMonitor(), %s: %s, left alone", source,
                openErrorText(errno));
    }
    return false;
  }
  if (!formatCut(_scratchPath, sizeof _scratchPath, "%s/%s.%s", _monitor.getDir(), _folder, name)) {
    std::fclose(in);
    return false;
  }
  // Viewers read the copy while it is replaced.
  ReplacementFile out(_scratchPath, _log);
  bool ok = out.open();
  char block[1024];
  for (int i = 0; ok && i < kMaxCopyBlocks; ++i) {
    const std::size_t n = std::fread(block, 1, sizeof block, in);
    if (n == 0) break;
    ok = std::fwrite(block, 1, n, out.file()) == n;
  }
  std::fclose(in);
  if (!ok || !out.commit()) return false;
  setFileAge(_scratchPath, kMonitorBackDate);
  return true;
}

bool PacketArchive::copyToMonitorIfEnabled(const char* name) {
  return _monitor.isEnabled() && copyToMonitor(name);
}

void PacketArchive::setRing(const char* dir, bool enabled) {
  userFolderPath(_ringDir, dir);
  _ringEnabled = enabled;
  if (enabled) makeDirs(_ringDir, true);
}

void PacketArchive::sendMiniseedToRing(const MorvathPacket& packet) {
  if (packet.type != kPacketMinSeed) return;
  if (packet.payload == nullptr || packet.payloadLen < 1 || packet.payloadLen > kRecordSize) {
    printMsg("sendMiniseedToRing too long.  payloadlen=%d\n", packet.payloadLen);
    return;
  }
  MSTrace trace;
  getMSTrace(packet.payload.get(), packet.payloadLen, trace);
  const time_t second = static_cast<time_t>(MS_HPTIME2EPOCH(trace.starttime));
  char stamp[40];
  monitorNameStamp(stamp, second);
  if (isSafePathCode(trace.channel) &&
      formatCut(_scratchPath, sizeof _scratchPath, "%s/%s.%s.%s.ms", _ringDir, stamp,
                getNetLocStn(), trace.channel)) {
    FILE* f = fopenForWrite(_scratchPath, true);
    if (f != nullptr) {
      std::fwrite(packet.payload.get(), 1, packet.payloadLen, f);
      std::fclose(f);
    }
  }
  const time_t now = clockNowSeconds();
  if (now - _lastRingPurge > kRingPurgeSeconds) {
    deleteFilesOlderThan(_ringDir, kRingPurgeSeconds);
    _lastRingPurge = now;
  }
}
