/*
 * Builds, configures and tears down one recorder session, and holds the thin hooks through which
 * the link handlers, the trigger writer and the download manager reach the per-recorder objects.
 * The constructor gives the command queue the settings mirror and gives the activity files the
 * archive and the last peer id. init then binds the borrowed transport, properties, gap table and
 * Log, and pushes the property values into the archive, trigger, histogram, flash sender and
 * settings poller. Most other methods forward to PacketArchive, ZenpoFiles, SsFile or
 * ActivityFiles, and rebuild _recorderId through copyRecorderId first whenever a path or gap key
 * needs it. The destructor unregisters the session before it removes the site marker and joins the
 * trigger zip thread.
 */
#include "server/SeisServerState.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "archive/GapsTable.h"
#include "archive/ZenpoFiles.h"
#include "naming/ChannelNames.h"
#include "products/StationXml.h"
#include "server/QhProps.h"
#include "server/sessionRegistry.h"
#include "shared/Clock.h"
#include "shared/IO.h"
#include "shared/Log.h"
#include "shared/calendar.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/hubKeys.h"
#include "shared/milliseconds.h"
#include "shared/randomNumbers.h"
#include "shared/safeName.h"

namespace {

constexpr int kPropsWriteBackBytes = 199;  // a properties file this small gets the defaults
constexpr int kSettingsCheckDelaySeconds = 25;
constexpr std::size_t kMonitorSettingsPathSize = 200;  // 199 characters
constexpr std::size_t kArchiveTemplateSize = 200;      // templates are cut at 199 characters
constexpr time_t kDownloadKeepSeconds = 1209600;       // 14 days of old downloads stay

}  // namespace

// _zenpoFiles is created here, before anything else can use it, so later calls such as
// resetDownloads and the destructor dereference it without a null check.
SeisServerState::SeisServerState() : _zenpoFiles(std::make_unique<ZenpoFiles>()) {
  const time_t now = clockNowSeconds();
  _nextCommandCheck = now;
  _lastGapCheck = now;
  _cmdList.setSsFile(&_ssFile);
  _activity.init(&_archive, &_lastReadFrom);
  // Until a station code is known, _recorderId starts as the activity files' id; copyRecorderId
  // later overwrites it.
  copyCut(_recorderId, _activity.recorderId());
  // Shared with a relink, so a fresh session and a restarted link begin from the same sequence
  // numbers and empty queues.
  resetLinkState();
}

SeisServerState::~SeisServerState() {
  // Taken out of the registry first, so the main thread's shutdown flush can no longer reach a
  // session that is being torn down.
  unregisterSession(this);
  copyRecorderId();
  _siteFolder.removeMarker(stationCode(), networkCode(), _lastReadFrom, _log);
  clearRequestPackets();
  // Queued trigger zips are still built: the builder works on copies, and
  // nothing is lost when the link ends. Wave zips were for this link only:
  // withdrawn, those not begun are never built.
  _sendParts.clear();
  // Joining waits for the zip thread, so it never outlives the members it was started beside.
  _trigZip.join();
  _zenpoFiles.reset();
}

int SeisServerState::init(IO* io, QhProps* props, GapsTable* gaps, Log* log) {
  seedRandom();
  _log = log;
  logText("start init");
  // getenv gives null when the variable is unset; an empty value is then logged instead.
  const char* profile = std::getenv("USERPROFILE");
  Log::logf(_log, "userprofile=%s", profile != nullptr ? profile : "");

  _cmdList.setLog(log);
  _flash.setLog(log);
  _props = props;
  if (_props != nullptr) {
    _props->reload();
    _propsTime = _props->fileTime();
    _cmdList.setTimeout(_props->getFilePartWait());
  }
  // A re-run after a properties change keeps the link where it is.
  const bool reRun = _configured;
  // Only the first run puts the link into kStateInitIdentify; a later run leaves _state where the
  // loop had it.
  if (!_configured) _state = kStateInitIdentify;
  _configured = true;

  _gaps = gaps;
  _lastLinkError = clockNowSeconds();
  _io = io;
  // Without properties only the reader/writer is bound, with _sourceId as it stands (0 on a first
  // run), and nothing else is configured; the result is still 1.
  if (_props == nullptr) {
    _rw.init(_sourceId, io, log);
    return 1;
  }
  _sourceId = static_cast<uint32_t>(_props->getHex(hubKey::kSourceId, 1));
  _cmdList.setConvertFirmware(_props->getInt(hubKey::kFlash, 0) != 0);
  // Only the value 1 turns the flag on; any other value, for example 2, gives 0. The same "== 1 ?
  // 1 : 0" pattern follows below.
  _overwriteStationXml = _props->getInt(hubKey::kOverwriteStationXml, 1) == 1 ? 1 : 0;
  if (_log != nullptr) _log->setVerbose(_props->getVerbose());

  const std::string requestDir = _props->getRequestDir();
  _requestFolders.init(requestDir.c_str(), log);
  _siteFolder.init(requestDir.c_str());
  _archive.setSites(&_siteFolder);
  _archive.setSsFile(&_ssFile);
  _archive.setIO(io);
  if (io != nullptr) _ssFile.put("source", io->getName());
  _trigger.setLog(log);
  _histogram.configure(*_props);
  const int broadcastDefault = runMode == kRunModeTavorin ? 1 : 0;
  _trigger.setBroadcast(_props->getInt(hubKey::kBroadcast, broadcastDefault) == 1);
  _rw.init(_sourceId, io, log);

  char template1[kArchiveTemplateSize];
  char template2[kArchiveTemplateSize];
  copyCut(template1, _props->getArchivePath(0).c_str());
  copyCut(template2, _props->getArchivePath(1).c_str());
  _archive.setArchiveTemplates(template1, template2, _props->getArchiveFormat(0), _props->getArchiveFormat(1));
  const int days1 = _props->getInt(hubKey::kArchive1Days, 0);
  _archive.setArchiveDays(days1, _props->getInt(hubKey::kArchive2Days, 0));
  char extract[PropertyFile::kValueSize];
  _props->getPath(hubKey::kExtractArchive, extract, "");
  _archive.setExtractArchiveTemplate(extract);
  _archive.setLog(log);
  const std::string xmlTemplate = _props->getTrigXmlArchivePath();
  const std::string waveTemplate1 = _props->getTrigWaveArchivePath(0);
  const std::string waveTemplate2 = _props->getTrigWaveArchivePath(1);
  ArchiveFile* extra1 = nullptr;
  ArchiveFile* extra2 = nullptr;
  // The minute-file archives get trigger records only when minutes are not zipped; otherwise the
  // trigger is given two null archives.
  if (!_props->getZipArchive()) extraTriggerArchives(extra1, extra2);
  _trigger.init(xmlTemplate.c_str(), waveTemplate1.c_str(), waveTemplate2.c_str(), extra1, extra2);

  // Backfill is read when a session starts (and per station by
  // sessionStart): a change while it runs waits for the next one.
  if (!reRun) {
    // In these two run modes backfill is off whatever the properties say; elsewhere it defaults to
    // on. && binds before ?:, so the whole test picks 1 or 0.
    const bool forcedOff = runMode == kRunModeTavorin || runMode == kRunModePi;
    _doBackfill = !forcedOff && _props->getInt(hubKey::kBackfill, 1) == 1 ? 1 : 0;
  }
  _settingsFetch = _props->getSettings() ? 1 : 0;
  _ssTimer.setEnabled(_props->getSettingCommands());
  // Every init sets this to 30 s, replacing the member default of 90.
  _receiveDeltaSecs = 30;
  _ssTimer.setLog(log);
  const int backfillHours = _props->getInt(hubKey::kBackfillHours, 24);
  // The gap table is shared by all sessions; this sets its hour limit from this session's
  // properties, 24 by default.
  if (_gaps != nullptr) _gaps->setMaxHours(backfillHours);
  _archive.setGaps(gaps);
  _archive.setTrigger(&_trigger);

  const int numFiles = _props->getInt(hubKey::kMonitorNumFiles, 200);
  char monitorDir[PropertyFile::kValueSize] = {};
  int monitorEnabled = 1;
  // Tavorin and Pi modes use a fixed monitor folder and keep monitorEnabled at 1; only the other
  // modes read the enabled flag (default 0) and the folder (default "monitor").
  if (runMode == kRunModeTavorin) {
    copyCut(monitorDir, "%U/lxsuitefiles/tavorin/monitor");
  } else if (runMode == kRunModePi) {
    formatCut(monitorDir, sizeof monitorDir, "%smonitor", ramDiskDir);
  } else {
    monitorEnabled = _props->getInt(hubKey::kMonitorEnabled, 0) == 1 ? 1 : 0;
    _props->getPath(hubKey::kMonitorDir, monitorDir, "monitor");
  }
  _archive.setMonitor(monitorDir, numFiles, monitorEnabled == 1);
  Log::logf(_log, "monitorenabled=%d  monitordir=%s  monitorNumFiles=%d", monitorEnabled, monitorDir, numFiles);

  char ringPath[150];
  // The Windows service shares the Tavorin ring path.
  if (runMode == kRunModeTavorin || runMode == kRunModeWinService) {
    copyCut(ringPath, "%U/lxsuitefiles/tavorin/ring/scan");
  } else if (runMode == kRunModePi) {
    copyCut(ringPath, "/mnt/ramdisk/ring/scan");
  } else {
    copyCut(ringPath, "ring/scan");
  }
  _props->getInt(hubKey::kRingEnabled, 1);  // stored only: the loop decides about the ring
  // Logs 0 because the ring is always set off just below, whatever the property holds.
  Log::logf(_log, "ringenabled=%d  ringpath=%s", 0, ringPath);
  _archive.setRing(ringPath, false);  // the ring spool starts off

  // The defaults here (15 s before, 30 s after) replace the member defaults of 30 and 30.
  _trigWavePreSecs = _props->getInt(hubKey::kTrigWavePreSecs, 15);
  _trigWavePostSecs = _props->getInt(hubKey::kTrigWavePostSecs, 30);
  _trimTrigFile = _props->getInt(hubKey::kTrimTrigFile, 1) == 1 ? 1 : 0;
  const int waveEnabled = _props->getInt(hubKey::kTrigWaveEnabled, 1);
  // The first wave archive falls back to the general switch: with kTrigWaveEnabled = 0 and no
  // kTrigWaveEnabled1, wave1 is false. The second one defaults to off whatever the general switch
  // says.
  const bool wave1 = _props->getInt(hubKey::kTrigWaveEnabled1, waveEnabled) == 1;
  const bool wave2 = _props->getInt(hubKey::kTrigWaveEnabled2, 0) == 1;
  _trigger.setWaveEnabled(0, wave1);
  _trigger.setWaveEnabled(1, wave2);
  _trigger.setMinInterval(10);
  // The archive collects trigger waves when either archive wants them.
  _archive.setTrigWave(_trigWavePreSecs, _trigWavePostSecs, wave1 || wave2);

  _fixGaps = _props->getInt(hubKey::kFixGaps, 1) == 1 ? 1 : 0;
  if (_fixGaps == 0) logText("Sample Gap fixing DISABLED");
  _waveNetwork[0] = '\0';
  _nextSettingsCheck = clockNowSeconds() + kSettingsCheckDelaySeconds;
  // 1..86400 s: seconds into milliseconds neither overflow nor go negative.
  std::string timeoutNote;
  // The largest timeout, 86400 s, becomes 86,400,000 ms, well inside an int. A non-empty note from
  // getTimeout is logged as it is.
  _noDataTimeoutMs = _props->getTimeout(&timeoutNote) * 1000;
  if (!timeoutNote.empty()) Log::logf(_log, "%s", timeoutNote.c_str());
  _archive.setZipArchive(_props->getZipArchive());
  _flash.setEnabled(_props->getInt(hubKey::kFlashEnabled, 0) == 1);
  _flash.setIntervalMs(_props->getInt(hubKey::kFlashInterval, 5000));

  const std::string propsPath = _props->getFileName();
  const long size = fileSize(propsPath.c_str());
  // An empty path skips the write-back. A 150-byte file is rewritten with the defaults; a 200-byte
  // file is left alone.
  if (!propsPath.empty() && size <= kPropsWriteBackBytes) {
    _props->saveSelf();
    // Our own write-back is no change to reload: other sessions still see it.
    _propsTime = _props->fileTime();
  }
  return 1;
}

void SeisServerState::resetLinkState() {
  // Time since the last received packet counts from this reset, not from the previous link's last
  // packet.
  _lastReceiveMs = millis32();
  // 255 also serves as the repeat-packet reference, so the first received packet is never taken
  // for a repeat.
  _lastAckSeq = 255;
  _seqNo = 255;  // the hub's next packet carries 0
  _sessionStarted = 0;
  _firstRecordStored = 0;
  // Reply files queued for the old link are dropped; a new link starts with none.
  _sendParts.clear();
  clearRequestPackets();
  // Emptied so updateMirrorIdentity formats the serial anew from the next peer id.
  _serialText[0] = '\0';
  _restartPending = 1;
  _nextSettingsWrite = clockNowSeconds() + 2;
  _lag = kLagUnknown;
  _lastSeq = -1;
  _idleCounter = 0;
}

void SeisServerState::clearRequestPackets() {
  _requestPackets.clear();  // every packet goes, however long the list grew
  _downloadRequests.clear();
}

void SeisServerState::addRequestPacket(std::unique_ptr<MorvathPacket> packet) {
  // Null packets are ignored; a non-null one moves into the session's own list.
  if (packet != nullptr) _requestPackets.push_back(std::move(packet));
}

uint8_t SeisServerState::updateTrigBackfill() {
  // Off when there are no properties; otherwise the properties decide from the build number in the
  // settings mirror, and the result goes to both trigger and archive.
  const uint8_t on = _props != nullptr && _props->getTrigBackfill(_ssFile.getBuildNumber()) ? 1 : 0;
  setTrigBackfill(on);
  return on;
}

bool SeisServerState::copyRecorderId() {
  const char* station = stationCode();
  // With station "STN1" and peer id 0x1A2B the id is "STN1.00001a2b". With no station the id is
  // still rebuilt, as ".00001a2b", but the result is false.
  formatCut(_recorderId, sizeof _recorderId, "%s.%08x", station, _rw.getLastPeerId());
  return station[0] != '\0';
}

const char* SeisServerState::getRecorderId() {
  // Rebuilt on every call, so the id follows a station rename or a new peer.
  copyRecorderId();
  return _recorderId;
}

void SeisServerState::logText(const char* text) {
  if (_log != nullptr) _log->print(text, false);
}

void SeisServerState::loopBack(const MorvathPacket& packet) {
  _rx = packet;
  _rx.local = 1;
  // The next pass handles _rx in the looped state, where nothing is acknowledged.
  _state = kStateProcessLooped;
}

void SeisServerState::writeBufferedRecords() {
  archiveWriteOnly();
  // The process ends soon: the session's pending log lines go out too.
  if (_log != nullptr) _log->println(nullptr);
}

// The download manager's calls.

void SeisServerState::queueRequestPacket(MorvathPacket* packet) {
  // The raw pointer is wrapped in a unique_ptr here, so the session frees it; null is ignored.
  if (packet != nullptr) _downloadRequests.emplace_back(packet);
}

void SeisServerState::withdrawRequests() {
  // Only the download manager's unsent requests go; packets from the request folder and from
  // outside stay queued.
  _downloadRequests.clear();
}

void SeisServerState::pushDelHis(time_t t) {
  // Without a gap table nothing is pushed; the id is rebuilt first because the table keys entries
  // by recorder.
  if (_gaps == nullptr) return;
  copyRecorderId();
  _gaps->pushDelHis(_recorderId, t, _log);
}

void SeisServerState::clearSettingsText() {
  _ssFile.clearBuffer();
}

void SeisServerState::appendSettingsText(const uint8_t* data, int length) {
  // Null data or a length of zero or less adds nothing.
  if (data != nullptr && length > 0) _ssFile.append(reinterpret_cast<const char*>(data), length);
}

void SeisServerState::storeSettingsText() {
  copyRecorderId();
  char folder[kJoinPathSize];
  // The purge runs only when the id is a safe path code and the folder path fits; its cutoff is
  // now minus 1,209,600 s.
  if (isSafePathCode(_recorderId) && formatCut(folder, sizeof folder, "%s%s/", downloadDir, _recorderId)) {
    deleteFilesBefore(folder, clockNowSeconds() - kDownloadKeepSeconds);
  }
  // The buffer is parsed before extract reads the parsed values; the mirror is then written under
  // the rebuilt id and handed back to the command queue.
  _ssFile.parseBuffer();
  _ssFile.extract();
  _ssFile.writeSettings(_recorderId, _log);
  _cmdList.setSsFile(&_ssFile);
}

void SeisServerState::settingsDownloaded() {
  copyRecorderId();
  // The monitor copy is made even when the id is not a safe path code; station.xml is written only
  // when it is and both paths fit.
  copySettingsToMonitor();
  if (!isSafePathCode(_recorderId)) return;
  char settingsPath[kJoinPathSize];
  char xmlPath[kJoinPathSize];
  if (!formatCut(settingsPath, sizeof settingsPath, "%s%s/settings.ss", downloadDir, _recorderId) ||
      !formatCut(xmlPath, sizeof xmlPath, "%s%s/station.xml", downloadDir, _recorderId)) {
    return;
  }
  StationXml::writeStationXmlFromSs(settingsPath, xmlPath, channelNames());
}

// Hooks of the session start and the stored data.

void SeisServerState::storeTrigger(MorvathPacket* packet) {
  if (packet == nullptr) return;
  // A packet the archive did not take (result 0) is never broadcast, and none is broadcast while
  // broadcasting is off.
  if (addToArchive(*packet) == 0 || !_trigger.getBroadcast()) return;
  NameList names;
  _siteFolder.getSites(names, networkCode(), _log);
  copyRecorderId();
  _trigger.broadcast(*packet, names, _recorderId, _trigWavePostSecs, _log);
}

int SeisServerState::addMiniseed(const uint8_t* data, int length, time_t minute, int step) {
  return _archive.addMiniseed(data, length, minute, step);
}

FILE* SeisServerState::addDownloadFile(const char* name, const uint8_t* data, int length, FILE* file) {
  return _archive.addDownloadFile(name, data, length, file);
}

FILE* SeisServerState::addHistogramFile(const uint8_t* data, int length, FILE* file) {
  char path[Histogram::kArchivePathSize];
  _histogram.archivePath(_histogram.getDayTime(), _archive.getNetwork(), _archive.getStation(), _lastReadFrom, path);
  // An empty path means no histogram file can be named; nothing is written and the caller gets
  // null.
  if (path[0] == '\0') return nullptr;
  return _archive.addFilePath(path, data, length, file);
}

void SeisServerState::pushRequestGap(time_t t) {
  if (_gaps == nullptr) return;
  _gaps->push(getRecorderId(), t, 59, DLREQU, _log);
}

// Calls into the per-recorder objects.

int SeisServerState::addToArchive(MorvathPacket& packet) {
  return _archive.addPacket(packet);
}

int SeisServerState::recorderBuild() {
  return _ssFile.getBuildNumber();
}

const char* SeisServerState::stationCode() {
  return _archive.getStation();
}

const char* SeisServerState::networkCode() {
  return _archive.getNetwork();
}

const char* SeisServerState::archiveFolderName() {
  return _archive.getFolder();
}

const char* SeisServerState::locationCode() {
  return _archive.getLocation();
}

void SeisServerState::extraTriggerArchives(ArchiveFile*& first, ArchiveFile*& second) {
  first = &_archive.getArchive(0);
  second = &_archive.getArchive(1);
}

ChannelNames SeisServerState::channelNames() {
  return _archive.channelNames();
}

bool SeisServerState::isMonitorEnabled() {
  return _archive.isMonitorEnabled();
}

void SeisServerState::archiveFinish() {
  _archive.finishSession();
}

void SeisServerState::archiveWriteOnly() {
  _archive.shutdownWrite();
}

void SeisServerState::dropBackfills() {
  _archive.deleteBackfills();  // this recorder's only: others may be mid-download
}

void SeisServerState::touchLastTime() {
  _archive.touchLastTime();
}

void SeisServerState::writeActivity(const char* text) {
  _activity.writeActivity(text);
}

void SeisServerState::resetDownloads() {
  // Not answered in this link: the minute is due again.
  if (_askedMinute != 0) minuteDownloadEnded(_askedMinute, false);
  // The asked minute is ended unsettled before the manager is reset, while _askedMinute still
  // names it.
  _zenpoFiles->reset();
  withdrawRequests();
}

void SeisServerState::minuteDownloadEnded(time_t t, bool settled) {
  _archive.endMinuteAsk(t, settled);
  // Cleared only when t falls in the asked minute: asked at 12:00:00, an end at 12:00:45 clears it
  // and one at 12:01:05 does not.
  if (t / 60 == _askedMinute / 60) _askedMinute = 0;
}

void SeisServerState::minuteDueAgain(time_t t, int kind, bool asked) {
  char stamp[24];
  // The stamp names the start of the minute: t at 07:42 into an hour logs 07:00.
  formatTimeUtc(stamp, t - t % 60);
  if (kind == DLBACK && _doBackfill == 0) {
    Log::logf(_log, "SeisServerState, an answer of the minute %s came after its download: backfill is off, not "
              "asked again", stamp);
    return;
  }
  std::string whyNot;
  if (!_archive.pushMinuteAgain(t, kind, asked, &whyNot)) {
    Log::logf(_log, "SeisServerState, an answer of the minute %s came after its download: not queued again: %s",
              stamp, whyNot.c_str());
    return;
  }
  if (asked) {
    // Its download runs now: it ends like one the gap table handed out.
    if (_askedMinute != 0 && _askedMinute / 60 != t / 60) minuteDownloadEnded(_askedMinute, false);
    _askedMinute = t;
  }
  Log::logf(_log, "SeisServerState, an answer of the minute %s came after its download: queued again as %s",
            stamp, Gap::typeName(kind));
}

void SeisServerState::expectDownload(const char* name) {
  _zenpoFiles->expectFile(name);
}

void SeisServerState::restartTriggerInterval() {
  _trigger.setLastTrigTime(clockNowSeconds());
}

void SeisServerState::writeMirrorToMonitor() {
  char path[kMonitorSettingsPathSize];
  // _recorderId is used as it stands, not rebuilt; a path that does not fit writes nothing.
  if (!formatCut(path, sizeof path, "%s/%s.settings.ss", _archive.getMonitorDir(), _recorderId)) return;
  _ssFile.write(path);
}

bool SeisServerState::isMinuteDownload() {
  // A minute download is one where the manager is not idle and runs in minute mode.
  return _zenpoFiles->getState() != kZenpoIdle && _zenpoFiles->getMode() == kZenpoMinute;
}

void SeisServerState::registerChannel(const char* channel) {
  _archive.registerChannel(channel);
}

void SeisServerState::monitorPacket(MorvathPacket& packet) {
  _archive.monitorPacketIfEnabled(packet);
}

void SeisServerState::downloadFailed(const char* what) {
  writeActivity(what);
  writeBackfill(_zenpoFiles->getRequestTime(), what);
  Log::logf(_log, "backfill fail | %s | %s", _zenpoFiles->getFileName(), what);
  // Given up, said above.
  if (_askedMinute != 0) minuteDownloadEnded(_askedMinute, true);
  resetDownloads();
}

bool SeisServerState::takeNoFileReport(const FilePart& part) {
  return _zenpoFiles->takeNoFileReport(*this, part);
}

void SeisServerState::takeFileName(const char* text) {
  char name[ZenpoFiles::kPathSize];
  copyCut(name, text);
  _zenpoFiles->repairPath(name, sizeof name, _log);
  Log::logf(_log, "backfill start | %s", _zenpoFiles->getFileName());
  Log::logf(_log, "RESPONSE_FILE_NAME: %s", text);
  _zenpoFiles->setResponseFile(name);
}

bool SeisServerState::awaitingFileName() {
  return _zenpoFiles->getState() == kZenpoAwaitName;
}

void SeisServerState::storeFilePart(const FilePart& part, int sentBytes) {
  // More bytes sent than the part holds means the part was cut; this is noted before the part is
  // stored.
  if (sentBytes > part.length) _zenpoFiles->noteCutPart(*this, part.index, sentBytes);
  // The manager gets its own copy of the part; the caller's part is not kept.
  _zenpoFiles->storePart(*this, std::make_unique<FilePart>(part));
}

void SeisServerState::updateMirrorIdentity(MorvathPacket& packet) {
  const char* station = stationCode();
  _ssFile.set("sitename", station);
  // The serial is formatted once per link from the peer id as eight hex digits, for example
  // "00001a2b".
  if (_serialText[0] == '\0') formatCut(_serialText, sizeof _serialText, "%08x", _rw.getLastPeerId());
  _ssFile.set("serial", _serialText);
  char channel[8] = {};
  // A channel whose third letter is 'O' marks the fourth channel active in the mirror.
  if (packet.getMiniSeedChannel(channel) && channel[2] == 'O') _ssFile.putInt("ch4_active", 1);
  // The rest of the method runs only when the mirror has changes to write.
  if (!_ssFile.shouldWrite()) return;
  char line[48];
  char cut[40];
  copyCut(cut, station);
  formatCut(line, sizeof line, "\"sitename\"=\"%s\"", cut);
  if (_log != nullptr) _log->setName(archiveFolderName());
  setDownloadStation(station);
  copyRecorderId();
  _flash.setDirectory(_recorderId);
  applySettingsText(line);
  _ssFile.clearDirty();
  // Rebuilt again after applySettingsText, so the write uses the id as it stands then.
  copyRecorderId();
  _ssFile.writeSettings(_recorderId, _log);
}

void SeisServerState::flashResponded() {
  _flash.setResponded();
}

void SeisServerState::restartSettingsPoll() {
  _ssTimer.restart();
}

void SeisServerState::settingsReplyArrived() {
  // A poll that has already reached its end is not made due again.
  if (!_ssTimer.atEnd()) _ssTimer.dueNow();
}

void SeisServerState::abortUpload() {
  _cmdList.abortTransfer();
}

void SeisServerState::pushFileGap(const char* remote, const char* folder) {
  if (_gaps == nullptr) return;
  copyRecorderId();
  _gaps->pushFileGap(_recorderId, remote, folder, _log);
}

void SeisServerState::mirrorParseLine(const char* line) {
  _ssFile.parseLine(line);
  _ssFile.extract();
}

void SeisServerState::mirrorWriteIfDue() {
  if (!_ssFile.shouldWrite()) return;
  const time_t now = clockNowSeconds();
  char stamp[32] = {};
  {
    // The local time conversion is done under timeMutex; the stamp joins hours and minutes, as
    // "%H%M %S".
    std::lock_guard<std::mutex> lock(timeMutex);
    tm local;
    localtimeCopy(now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M %S", &local);
  }
  _ssFile.put("time", stamp);
  copyRecorderId();
  _ssFile.writeSettings(_recorderId, _log);
  _ssFile.writeStationXmlResponse(channelNames(), _overwriteStationXml != 0);
  _ssFile.clearDirty();
  // The last write time is recorded only when a write was actually made.
  _nextSettingsWrite = now;
}

void SeisServerState::setTrigBackfill(uint8_t on) {
  _trigger.setTrigBackfill(on != 0);
  // Trigger and archive always get the same flag.
  _archive.setTrigBackfill(on != 0);
}

void SeisServerState::renameStation(const char* station) {
  // The order matters: station, download station and serial are set before updateFolderName, and
  // the Log name, flash directory and upload folder all use the new folder or id.
  _archive.setStation(station);
  setDownloadStation(station);
  _archive.setSerial(_lastReadFrom);
  _archive.updateFolderName();
  if (_log != nullptr) _log->setName(_archive.getFolder());
  copyRecorderId();
  _flash.setDirectory(_recorderId);
  _cmdList.makeUploadDir(_archive.getFolder());
}

void SeisServerState::setNetworkCode(const char* code) {
  _archive.setNetwork(code);
}

void SeisServerState::setLocationCode(const char* code) {
  _archive.setLocation(code);
}

bool SeisServerState::setNetLocStn(const char* text) {
  return _archive.setNetLocStn(text, _lastReadFrom);
}

void SeisServerState::setDownloadStation(const char* code) {
  _zenpoFiles->setStation(code);
}

void SeisServerState::writePeakTrigger(float peak, const char* units, time_t t, int micros) {
  // The trigger goes out under the channel "SUM"; the monitor gets the same values only while it
  // is enabled.
  _trigger.writePeakTrig(networkCode(), stationCode(), locationCode(), "SUM", _lastReadFrom, peak, units, t, micros);
  if (_archive.isMonitorEnabled()) {
    _archive.monitor().writeTriggerXmlValues(networkCode(), stationCode(), locationCode(), "SUM", peak, units, t,
                                             micros);
  }
}

void SeisServerState::copySettingsToMonitor() {
  _archive.copyToMonitorIfEnabled("settings.ss");
}

void SeisServerState::writeBackfill(time_t t, const char* text) {
  // The text is passed as a "%s" argument, so a '%' inside it is never read as a format.
  _activity.writeBackfill(t, "%s", text);
}

void SeisServerState::removeBackfill(time_t t) {
  _activity.removeBackfill(t);
}

void SeisServerState::writeNamedActivity(const char* name, const char* text) {
  _activity.writeNamed(name, text);
}

void SeisServerState::purgeActivity() {
  _activity.purge();
}
