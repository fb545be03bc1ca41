#include "archive/minuteFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "archive/ZipJob.h"
#include "archive/minuteJournal.h"
#include "archive/minuteRecords.h"
#include "archive/zipJournal.h"
#include "products/StationXml.h"
#include "shared/Log.h"
#include "shared/crc32.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folderWalk.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/milliseconds.h"
#include "shared/miniseed.h"
#include "shared/operatorNotice.h"
#include "shared/zipFiles.h"

std::mutex minuteFileMutex;

namespace {

// Minutes the zip worker has taken away from their folder (guarded by
// minuteFileMutex). A record for one of them starts a fresh ".ms" and
// leaves the old zip alone: the zip being made already holds it.
std::set<std::string> takenMinutes;

ZipMaker zipMakerForTest = nullptr;

// The StationXML document of the recorder's settings; false when none was
// written (the zip then goes without it).
bool writeStationDocument(const char* settings, const char* doc, const ZipJob& job) {
  return StationXml::writeStationXmlFromSs(settings, doc, job.channels) == 1;
}

constexpr std::size_t kWorkPathSize = 320;
constexpr std::size_t kTempPathSize = 130;

const char* fileNameOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

std::string folderOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? std::string(path, static_cast<std::size_t>(slash - path)) : ".";
}

// Something is at path; a link counts as itself, not by what it points to.
bool exists(const char* path) {
  struct stat st;
  return statWalked(path, &st);
}

// The member name of zipPath, read whole without zipMutex: a placed zip is
// never rewritten (new ones are renamed over it), so readers need no lock.
// libzip checks the length and CRC when the read reaches the end.
bool readMember(const char* zipPath, const char* name, std::string& out) {
  out.clear();
  zip_t* archive = openZipReader(zipPath);  // a link or FIFO there is no zip of ours
  if (archive == nullptr) return false;
  bool ok = false;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(archive, name, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
    zip_file_t* member = zip_fopen(archive, name, 0);
    if (member != nullptr) {
      out.resize(static_cast<std::size_t>(st.size));
      zip_int64_t got = 0;
      while (static_cast<zip_uint64_t>(got) < st.size) {
        const zip_int64_t n = zip_fread(member, &out[static_cast<std::size_t>(got)],
                                        st.size - static_cast<zip_uint64_t>(got));
        if (n <= 0) break;
        got += n;
      }
      char extra;
      ok = static_cast<zip_uint64_t>(got) == st.size && zip_fread(member, &extra, 1) == 0;
      zip_fclose(member);
    }
  }
  zip_discard(archive);
  if (!ok) out.clear();
  return ok;
}

// Whether member name of zipPath was stored from exactly these bytes: its
// recorded length and CRC-32 (computed by the zip writer from what it read)
// match. Reads only the zip's directory.
bool memberMatches(const char* zipPath, const char* name, const std::string& bytes) {
  zip_t* archive = openZipReader(zipPath, ZIP_CHECKCONS);
  if (archive == nullptr) return false;
  zip_stat_t st;
  zip_stat_init(&st);
  const bool found = zip_stat(archive, name, ZIP_FL_ENC_RAW, &st) == 0;
  zip_discard(archive);
  if (!found || (st.valid & ZIP_STAT_SIZE) == 0 || (st.valid & ZIP_STAT_CRC) == 0) return false;
  const uint32_t crc =
      crc32(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  return st.size == bytes.size() && st.crc == crc;
}

// dezipMinute with minuteFileMutex held. The zip goes only after the
// joined minute is whole in the work folder, and the journal lets the next
// start finish a dezip cut short: a kill never loses or doubles the member.
bool dezipLocked(const char* minutePath, Log* log) {
  char zipPath[kMinuteZipPathSize];
  if (!minuteZipPath(minutePath, zipPath)) return true;  // such a minute is never zipped
  if (!exists(zipPath)) return true;
  std::string member;
  MinuteWork work;
  if (!readMember(zipPath, fileNameOf(minutePath), member) ||
      !beginMinuteWork(MinuteWorkKind::kDezip, minutePath, work, log)) {
    Log::logf(log, "dezip [%s] failed: zip kept", zipPath);
    return false;
  }
  minuteStep("dezip.begun");
  if (!writeWorkFile(work, "restored.part", member, minutePath) ||
      renameInWork(work, "restored.part", "restored") != 0) {
    Log::logf(log, "dezip [%s] failed: zip kept", zipPath);
    endMinuteWork(work, log);
    return false;
  }
  syncWork(work);
  minuteStep("dezip.joined");
  if (removeFile(zipPath) != 0) {
    Log::logf(log, "dezip [%s] failed: zip kept", zipPath);
    endMinuteWork(work, log);
    return false;
  }
  syncToDisk(folderOf(minutePath));
  minuteStep("dezip.zipRemoved");
  if (moveOutOfWork(work, "restored", minutePath, true) != 0) {
    // The zip is gone: the joined minute waits in the work folder, and the
    // journal stays so that the next start puts it in place.
    Log::logf(log, "dezip [%s]: cannot place %s: %s; it waits in %s", zipPath, minutePath,
              std::strerror(errno), work.file("restored").c_str());
    return false;
  }
  syncToDisk(folderOf(minutePath));
  minuteStep("dezip.placed");
  endMinuteWork(work, log);
  Log::logf(log, "dezip [%s]", zipPath);
  return true;
}

bool appendLocked(const char* minutePath, const uint8_t* data, std::size_t n, Log* log,
                  int& error, dev_t& device) {
  error = 0;
  int fd = openForWrite(minutePath, true);
  if (fd < 0 && errno == ENOENT) {
    // A folder that cannot be made is the reason, not the missing file.
    const int folderError = makeDirs(minutePath, false) != 0 && errno != EEXIST ? errno : 0;
    fd = openForWrite(minutePath, true);
    if (fd < 0 && errno == ENOENT && folderError != 0) errno = folderError;
  }
  if (fd < 0) {
    error = errno;
    Log::logf(log, "PacketArchive.write(), cannot open %s: %s", minutePath, openErrorText(error));
    return false;
  }
  struct stat st;
  const off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
  device = before >= 0 ? st.st_dev : 0;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w <= 0) {
      error = w < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  bool ok = done == n;
  if (!ok && before >= 0) {
    // A part of a record would shift every later record of the minute.
    const bool cut = ftruncate(fd, before) == 0;
    Log::logf(log, "PacketArchive.write(), short append to %s (%zu of %zu bytes): %s; %s",
              minutePath, done, n, std::strerror(error), cut ? "cut back" : "cannot cut back");
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  return ok;
}

bool makeZip(const char* zipPath, const std::list<std::string>& names) {
  if (zipMakerForTest != nullptr) {
    const char* list[64];
    int count = 0;
    for (const std::string& name : names) {
      if (count < 64) list[count++] = name.c_str();
    }
    return zipMakerForTest(zipPath, list, count);
  }
  return zipFileList(zipPath, names);
}

// Whether a companion's name holds an entry already; one that is not a
// regular file (a link, a FIFO, a folder) is logged.
bool companionTaken(const char* path, Log& log) {
  struct stat st;
  if (!statWalked(path, &st)) return false;
  if (!S_ISREG(st.st_mode)) {
    Log::logf(&log, "saveZip(), %s is %s: left alone", path,
              S_ISLNK(st.st_mode) ? "a link" : "not a regular file");
  }
  return true;
}

// Companions of an unzipped minute: only the first minute of a folder gets
// them, and an existing one is never overwritten.
void placeCompanions(const ZipJob& job, const char* doc, const char* ss, Log& log) {
  log.print("NOT ZIPPING", false);
  if (hasFiles(folderOf(job.path).c_str(), ".ss")) return;
  const std::size_t len = std::strlen(job.path);
  const std::string prefix(job.path, len >= 2 ? len - 2 : 0);
  const std::string docDest = prefix + "station.xml";
  const std::string ssDest = prefix + "ss";
  // A new companion only (copyFile gives it mode 0666); whatever entry is
  // there already, a planted link or FIFO included, is left alone.
  if (!companionTaken(docDest.c_str(), log) && copyFile(doc, docDest.c_str())) {
    Log::logf(&log, "Copy [%s] to [%s]", doc, docDest.c_str());
  }
  if (!companionTaken(ssDest.c_str(), log) && copyFile(ss, ssDest.c_str())) {
    Log::logf(&log, "Copy [%s] to [%s]", ss, ssDest.c_str());
  }
}

// What zipMinute did.
enum class Zipped {
  kPlaced,  // the zip holds the minute
  kGone,    // no ".ms" found: zipped meanwhile, or hidden (a disk away) or moved
  kEmpty,   // the ".ms" holds no MiniSEED record: it waits for its backfill
  kFailed,  // the ".ms" stays; why says what failed
};

// Whether the minute file holds at least one MiniSEED record (a failed write
// on a full disk leaves an empty one, or one of cut-back bytes). One that
// cannot be read counts as holding records: the zip then says why it fails.
bool holdsRecords(const char* minutePath) {
  std::string bytes;
  if (!readWhole(minutePath, bytes)) return true;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (std::size_t at = 0; at + kRecordHeaderBytes <= bytes.size();) {
    const RecordSpan span = recordSpanAt(data + at, bytes.size() - at);
    if (span.isRecord && span.length <= bytes.size() - at) return true;
    at += span.length > 0 ? span.length : kRecordSize;
  }
  return false;
}

// errno as words, read before a log line can change it.
std::string reasonOf(int error) { return error != 0 ? std::strerror(error) : "no reason given"; }

// The part of saveZip that moves the minute: take it away, zip it, place
// the zip or put the minute back. Every step is named in the journal's work
// folder (see minuteJournal.h), so that the next start can finish or undo it
// after a kill at any instant.
Zipped zipMinute(const ZipJob& job, const char* tmp, const char* doc, const char* ss, const char* zipPath,
                 Log& log, std::string& why) {
  if (!isRegularFile(job.path)) return Zipped::kGone;
  // Records appended later finish the minute again, so nothing waits on this.
  if (!holdsRecords(job.path)) {
    Log::logf(&log, "saveZip(), %s holds no MiniSEED record: not zipped; it waits for its backfill",
              job.path);
    return Zipped::kEmpty;
  }
  const char* name = fileNameOf(job.path);
  // The minute member and the zip are made in the job's private folder;
  // only the whole zip goes to the work folder beside the minute.
  const std::string memberPath = std::string(tmp) + name;
  const std::string made = std::string(tmp) + "building";
  if (memberPath.size() >= kZipNameSize) {
    why = "its member's path in " + std::string(tmp) + " would not fit";
    return Zipped::kFailed;
  }
  MinuteWork work;
  std::string step;
  if (!beginMinuteWork(MinuteWorkKind::kZip, job.path, work, &log, &step)) {
    why = "its work could not be journaled: " + step;
    return Zipped::kFailed;
  }
  minuteStep("zip.begun");
  std::string earlier;  // the minute member of an earlier zip, when one is there
  {
    std::lock_guard<std::mutex> lock(minuteFileMutex);
    Zipped result = Zipped::kPlaced;
    if (!isRegularFile(job.path)) result = Zipped::kGone;
    if (result == Zipped::kPlaced && exists(zipPath) && !readMember(zipPath, name, earlier)) {
      why = "the zip there cannot be read: it and the minute are kept";
      result = Zipped::kFailed;
    }
    if (result == Zipped::kPlaced && moveIntoWork(job.path, work, "taken") != 0) {
      why = "cannot take the minute: " + reasonOf(errno);
      result = Zipped::kFailed;
    }
    if (result != Zipped::kPlaced) {
      endMinuteWork(work, &log);
      return result;
    }
    takenMinutes.insert(job.path);
  }
  syncToDisk(folderOf(job.path));
  minuteStep("zip.taken");
  std::string wanted;
  bool ok = readWorkFile(work, "taken", wanted);
  wanted.insert(0, earlier);
  ok = ok && writeJoined(memberPath, wanted, "");
  if (!ok) why = "cannot write the minute member " + memberPath + ": " + reasonOf(errno);
  if (ok) {
    std::list<std::string> names(job.files);
    names.push_back(doc);
    names.push_back(ss);
    names.push_back(memberPath);
    for (const std::string& n : names) log.print(n.c_str(), false);
    Log::logf(&log, "Zipping up a file called %s", zipPath);
    errno = 0;
    ok = makeZip(made.c_str(), names);
    if (!ok) why = "the zip could not be made: " + reasonOf(errno);
    if (ok && !memberMatches(made.c_str(), name, wanted)) {
      why = "the zip made does not hold the whole minute";
      ok = false;
    }
  }
  if (ok) {
    // "building" is copied whole into the work folder and read back;
    // "built" then says it is whole, and once "building" is gone as well,
    // the zip has been placed and holds the taken records.
    std::string zip;
    std::string copied;
    ok = readWhole(made, zip) && writeWorkFile(work, "building", zip, "") &&
         readWorkFile(work, "building", copied) && copied == zip && writeWorkFile(work, "built", "", "") &&
         syncWork(work);
    if (!ok) why = "the zip could not be written to disk in " + work.work + ": " + reasonOf(errno);
  }
  if (ok) minuteStep("zip.built");
  bool placed = false;
  {
    std::lock_guard<std::mutex> lock(minuteFileMutex);
    if (ok) {
      // Beside the minute it was taken from, in the folder held since.
      placed = renameat(work.dirFd(), "building", work.began->get(), fileNameOf(zipPath)) == 0;
      if (!placed) why = "cannot place the zip: " + reasonOf(errno);
    }
    // Back in its place, ahead of any record that came in meanwhile.
    if (!placed && !putTakenBack(work, &log)) {
      why += "; the minute cannot be put back and waits in " + work.work + " for the next start";
      takenMinutes.erase(job.path);
      return Zipped::kFailed;
    }
    takenMinutes.erase(job.path);
  }
  if (placed) {
    ::fsync(work.began->get());
    minuteStep("zip.placed");
    removeWorkFile(work, "taken");
    minuteStep("zip.takenRemoved");
  }
  endMinuteWork(work, &log);
  return placed ? Zipped::kPlaced : Zipped::kFailed;
}

}  // namespace

bool minuteZipPath(const char* minutePath, char* out, std::size_t size) {
  if (size > 0) out[0] = '\0';
  if (minutePath == nullptr || minutePath[0] == '\0') return false;
  if (std::strlen(fileNameOf(minutePath)) > kMinuteNameMax) return false;
  if (std::strlen(minutePath) > kMinutePathMax) return false;
  if (!formatCut(out, size, "%s.zip", minutePath)) {
    if (size > 0) out[0] = '\0';
    return false;
  }
  return true;
}

bool appendToMinute(const char* minutePath, const uint8_t* data, std::size_t n, Log* log,
                    int* error, dev_t* device) {
  int reason = EINVAL;
  dev_t on = 0;
  bool ok = false;
  if (minutePath != nullptr && minutePath[0] != '\0' && n != 0) {
    std::lock_guard<std::mutex> lock(minuteFileMutex);
    if (takenMinutes.count(minutePath) == 0) dezipLocked(minutePath, log);
    reason = 0;
    ok = appendLocked(minutePath, data, n, log, reason, on);
  }
  if (error != nullptr) *error = ok ? 0 : reason != 0 ? reason : EIO;
  if (device != nullptr) *device = ok ? on : 0;
  return ok;
}

bool dezipMinute(const char* minutePath, Log* log) {
  if (minutePath == nullptr || minutePath[0] == '\0') return true;
  std::lock_guard<std::mutex> lock(minuteFileMutex);
  if (takenMinutes.count(minutePath) != 0) return true;
  return dezipLocked(minutePath, log);
}

MinuteMerge mergeIntoMinute(const char* minutePath, const std::string& records, int& added,
                            Log* log, int* error) {
  added = 0;
  if (error != nullptr) *error = 0;
  // The reason is kept before a log line can change errno.
  const auto fail = [error](int e) {
    if (error != nullptr && *error == 0) *error = e != 0 ? e : EIO;
    return MinuteMerge::kFailed;
  };
  if (minutePath == nullptr || minutePath[0] == '\0') return fail(EINVAL);
  char zipPath[kMinuteZipPathSize];
  const bool zipNamed = minuteZipPath(minutePath, zipPath);
  std::lock_guard<std::mutex> lock(minuteFileMutex);
  if (takenMinutes.count(minutePath) != 0) return MinuteMerge::kHeld;
  const bool hasZip = zipNamed && exists(zipPath);
  const bool hasFile = exists(minutePath);
  std::string held;
  std::string file;
  if ((hasZip && !readMember(zipPath, fileNameOf(minutePath), held)) ||
      (hasFile && !readWhole(minutePath, file))) {
    fail(errno);
    Log::logf(log, "PacketArchive.addMiniseed(), %s cannot be read: the download is not merged",
              hasZip ? zipPath : minutePath);
    return MinuteMerge::kFailed;
  }
  held += file;
  const MergedRecords merged = mergeMinuteRecords(held, records);
  if (merged.newRecords == 0) return MinuteMerge::kMerged;  // nothing new: the minute stays as it is
  if (merged.strayBytes > 0) {
    Log::logf(log, "PacketArchive.addMiniseed(), %s holds %zu bytes that are no record: kept after "
              "its records", minutePath, merged.strayBytes);
  }
  if (merged.replaced > 0) {
    Log::logf(log, "PacketArchive.addMiniseed(), %s: %d stored records that libmseed cannot read "
              "replaced by their downloaded copies", minutePath, merged.replaced);
  }
  if (!hasFile && !hasZip && makeDirs(minutePath, false) != 0 && errno != EEXIST) {
    fail(errno);
    Log::logf(log, "PacketArchive.addMiniseed(), cannot make the folder of %s: %s", minutePath,
              std::strerror(errno));
    return MinuteMerge::kFailed;
  }
  MinuteWork work;
  if (!beginMinuteWork(MinuteWorkKind::kMerge, minutePath, work, log)) return fail(errno);
  minuteStep("merge.begun");
  bool ok = writeWorkFile(work, "merged.part", merged.bytes, "") &&
            renameInWork(work, "merged.part", "merged") == 0;
  if (ok) {
    syncWork(work);
    minuteStep("merge.written");
  }
  // Both taken into the work folder before the merged minute goes in place.
  if (ok && hasZip) {
    ok = moveIntoWork(zipPath, work, "zip") == 0;
    if (ok) {
      syncWork(work);
      syncToDisk(folderOf(minutePath));
      minuteStep("merge.zipTaken");
    }
  }
  if (ok && hasFile) {
    ok = moveIntoWork(minutePath, work, "held") == 0;
    if (ok) {
      syncWork(work);
      syncToDisk(folderOf(minutePath));
      minuteStep("merge.heldTaken");
    }
  }
  if (ok) ok = moveOutOfWork(work, "merged", minutePath, true) == 0;
  if (!ok) {
    fail(errno);
    Log::logf(log, "PacketArchive.addMiniseed(), cannot merge into %s: %s; it is kept as it was",
              minutePath, std::strerror(errno));
    if (putMergeBack(work, log)) endMinuteWork(work, log);  // else the journal stays for the next start
    return MinuteMerge::kFailed;
  }
  syncToDisk(folderOf(minutePath));
  minuteStep("merge.placed");
  endMinuteWork(work, log);
  added = merged.newRecords;
  return MinuteMerge::kMerged;
}

void setZipMakerForTest(ZipMaker maker) { zipMakerForTest = maker; }

bool saveZip(ZipJob& job, bool* retry) {
  if (retry != nullptr) *retry = false;
  const int64_t started = nowMillis();
  char logName[Log::kNameSize];
  formatCut(logName, sizeof logName, "%s.minute", job.folder);
  Log log(logName);
  log.setId(job.serial);
  Log::logf(&log, "Start zip of %s", job.path);
  char zipPath[kMinuteZipPathSize] = {};
  // A minute that is never to be zipped owes no zip.
  if (job.fileType != 0 || !job.zip || !minuteZipPath(job.path, zipPath)) clearOwedZip(job.owed);
  if (job.fileType != 0) {
    Log::logf(&log, "Minute file unknown format: %d", job.fileType);
    return false;
  }
  if (job.zip && zipPath[0] == '\0') {
    operatorNotice(&log, "saveZip(), minute %s not zipped: its zip name would not fit; it stays unzipped",
                   job.path);
    return false;
  }
  // A failure the operator is told of, with the minute, the zip and why;
  // the minute stays as it was, to be zipped again later.
  const auto failed = [&](const std::string& why) {
    operatorNotice(&log, "saveZip(), minute %s not zipped to %s: %s; it stays to be zipped later",
                   job.path, zipPath, why.c_str());
    if (retry != nullptr) *retry = isRegularFile(job.path);
    return false;
  };
  char tmp[kTempPathSize];
  if (makeTempDirSuffix(tmp, job.folder) == nullptr || tmp[0] == '\0') {
    if (!job.zip) {
      Log::logf(&log, "saveZip(), no temporary folder: no companions for %s", job.path);
      return false;
    }
    return failed("no temporary folder for its work");
  }
  char settings[kWorkPathSize];
  char doc[kWorkPathSize];
  char ss[kWorkPathSize];
  formatCut(settings, sizeof settings, "%s%s/settings.ss", downloadDir, job.folder);
  formatCut(doc, sizeof doc, "%s%s.station.xml", tmp, job.folder);
  formatCut(ss, sizeof ss, "%s%s.ss", tmp, job.folder);
  writeStationDocument(settings, doc, job);  // written with mode 0666
  copyFile(settings, ss);
  Zipped zipped = Zipped::kPlaced;
  std::string why;
  if (job.zip) {
    zipped = zipMinute(job, tmp, doc, ss, zipPath, log, why);
  } else {
    placeCompanions(job, doc, ss, log);
  }
  removeTree(tmp);
  if (zipped == Zipped::kFailed) return failed(why);
  if (zipped == Zipped::kEmpty) {
    // Whatever fills it later (a record, its backfill's merge) names it
    // again; so a start lets an earlier run's entry go, and entries of
    // minutes that never fill cannot crowd out the others.
    if (job.leftOver) clearOwedZip(job.owed);
    return false;
  }
  if (zipped == Zipped::kGone) {
    // Its zip there says it was zipped meanwhile (another job of the
    // minute, a start after a kill). Neither there: the minute may be on a
    // disk unmounted under the archive's link, or be moved by a merge just
    // now, so it stays owed and is looked for again.
    if (exists(zipPath) || job.owed.empty()) {
      Log::logf(&log, "saveZip(), %s is gone: nothing zipped", job.path);
      clearOwedZip(job.owed);
    } else if (keepMissingMinuteOwed(job.owed, job.path, &log)) {
      char line[Log::kLineSize];
      formatCut(line, sizeof line, "saveZip(), minute %s not found: nothing zipped; it stays named as owed a "
                "zip and is looked for again later and at the next start", job.path);
      // Said once per minute and start; the later tries go to the minute's Log.
      if (job.tries == 0) {
        operatorNotice(&log, "%s", line);
      } else {
        Log::logf(&log, "%s", line);
      }
      if (retry != nullptr) *retry = true;
    }
    return false;
  }
  clearOwedZip(job.owed);  // placed
  Log::logf(&log, "End zip dur=%.3f", static_cast<double>(nowMillis() - started) / 1000.0);
  return true;
}
