/*
 * Builds the zips for one trigger. assembleTriggerZip works out the time window once with
 * trigZipWindow and names the Log after the recorder. It then passes each enabled wave template to
 * buildOne. buildOne collects the window's minute files, settings and station document, and cuts
 * the window's records into one ".ms" file in a temporary folder. It adds trigger record files
 * when a record template is set, then zips the list to the template's path. Only template 0's
 * written zip is copied to the monitor folder.
 */
#include "server/TrigZipJob.h"

#include <cstring>

#include "naming/ArchiveFile.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/calendar.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/miniseed.h"
#include "shared/randomNumbers.h"
#include "shared/zipFiles.h"

namespace {

constexpr std::size_t kNameSize = 20;        // recorderId: 19 characters
constexpr std::size_t kLogNameSize = 39;     // "%s.trig": 38 characters
constexpr std::size_t kWindowPathSize = 230; // the window file: 229 characters
constexpr std::size_t kMonitorPathSize = 256;
constexpr int64_t kSettleMicros = 1000000;   // lets the minute files just written settle

// One template's zip; true when it was written.
bool buildOne(const TrigZipJob& job, ArchiveFile& archive, int index, const TrigZipWindow& window,
              const char* name, Log& log, char (&zip)[ArchiveFile::kPathSize]) {
  tm when{};
  gmtimeSafe(&when, job.triggerTime);
  // The zip path is named for the trigger time, not the window start. An empty path skips the
  // build and ends in the error line.
  archive.getPathAt(zip, sizeof zip, job.network.c_str(), job.station.c_str(), job.serial, when, 0, ".zip", false);
  Log::logNow(&log, "output[%d]  %s", index, zip);
  int numPaths = 0;
  bool written = false;
  char tmp[kTempDirSize];
  // If the path is empty or no temporary folder can be made, nothing is collected: numPaths stays
  // 0 and written stays false.
  if (zip[0] != '\0' && makeTempDirSuffix(tmp, name) != nullptr) {
    makeDirs(zip, false);
    Log::logf(&log, "tmpdir=%s", tmp);
    tm start{};
    gmtimeSafe(&start, window.start);
    NameList list;
    NameList names{name};
    // withSettings is true, so the list also gets each name's settings file and the StationXML
    // written from it.
    collectArchiveFiles(list, job.source, names, start, window.minutes, true, true, &log);
    char ms[ArchiveFile::kFileNameSize];
    archive.fileNameOnly(ms, sizeof ms, job.network.c_str(), job.station.c_str(), job.serial, start, 0, ".ms");
    char out[kWindowPathSize];
    if (ms[0] != '\0' && formatCut(out, sizeof out, "%s%s", tmp, ms)) {
      // With trim false these bounds lie one second outside the whole minutes, so every record of
      // the collected minutes is kept.
      extractRecordsToFile(list, out, static_cast<int>(window.from), static_cast<int>(window.to));
      if (!job.recordTemplate.empty()) {
        ArchiveFile records;
        records.setTemplate(job.recordTemplate.c_str());
        records.findSecTrigFiles(list, job.network.c_str(), job.station.c_str(), job.serial, when,
                                 job.preSeconds, job.postSeconds, ".xml", &log);
      }
      written = zipFileList(zip, list);
    }
    numPaths = static_cast<int>(list.size());
    // Removed whether or not the zip was written, once the folder exists.
    removeTree(tmp);
  }
  if (!written) Log::logNow(&log, "TrigZip Error %s numPaths=%d\n", zip, numPaths);
  return written;
}

}  // namespace

TrigZipWindow trigZipWindow(time_t t, int preSeconds, int postSeconds, bool trim) {
  TrigZipWindow w;
  // Example: t=1000, pre=15, post=30 gives start=960 (985 rounded down) and end=1080 (1030 rounded
  // up), so minutes=2. Trimmed, from=985 and to=1031; untrimmed, from=959 and to=1081.
  w.start = ((t - preSeconds) / 60) * 60;
  w.end = ((t + postSeconds + 59) / 60) * 60;
  w.minutes = static_cast<int>((w.end - w.start) / 60);
  if (trim) {
    w.from = t - preSeconds;
    w.to = t + postSeconds + 1;
  } else {
    w.from = w.start - 1;
    w.to = w.end + 1;
  }
  return w;
}

void assembleTriggerZip(const TrigZipJob& job, Log& log) {
  seedRandom();
  clockSleepMicros(kSettleMicros);
  const TrigZipWindow window = trigZipWindow(job.triggerTime, job.preSeconds, job.postSeconds, job.trim);
  char name[kNameSize];
  // Cut to fit kNameSize, at most 19 characters, and used for the Log name and the temporary
  // folder.
  copyCut(name, job.recorderId.c_str());
  char logName[kLogNameSize];
  formatCut(logName, sizeof logName, "%s.trig", name);
  log.init(logName);
  log.setId(job.serial);
  char stamp[24];
  Log::logNow(&log, "--- assembleTriggerZip %s  Trigtime=%s", name, formatTimeUtc(stamp, job.triggerTime));

  // Two templates, matching the two entries of waveTemplate and waveEnabled.
  for (int i = 0; i < 2; ++i) {
    Log::logNow(&log, "--------------------------------- %d\n", i);
    ArchiveFile wave;
    wave.setTemplate(job.waveTemplate[i].c_str());
    wave.setEnabled(job.waveEnabled[i]);
    if (!wave.isEnabled()) {
      log.print("--- disabled\n", false);
    } else {
      char zip[ArchiveFile::kPathSize] = {};
      const bool written = buildOne(job, wave, i, window, name, log, zip);
      if (written && i == 0 && job.monitorEnabled) {
        // Only the file name goes into the monitor folder; a path without a slash is used whole.
        const char* slash = std::strrchr(zip, '/');
        char copy[kMonitorPathSize];
        if (formatCut(copy, sizeof copy, "%s/%s", job.monitorDir.c_str(), slash != nullptr ? slash + 1 : zip)) {
          copyFile(zip, copy);
        }
      }
    }
    Log::logNow(&log, "--------------------------------- %d\n", i);
  }
  log.print("===================================\n", false);
}
