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
#include "products/StationXml.h"
#include "shared/Log.h"
#include "shared/ReplacementFile.h"
#include "shared/fixedText.h"
#include "shared/global.h"
#include "shared/hubGlobals.h"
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

bool exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0;
}

bool readWhole(const char* path, std::string& out) {
  out.clear();
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char block[65536];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) out.append(block, n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// The member name of zipPath, read whole without zipMutex: a placed zip is
// never rewritten (new ones are renamed over it), so readers need no lock.
// libzip checks the length and CRC when the read reaches the end.
bool readMember(const char* zipPath, const char* name, std::string& out) {
  out.clear();
  int error = 0;
  zip_t* archive = zip_open(zipPath, ZIP_RDONLY, &error);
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
  int error = 0;
  zip_t* archive = zip_open(zipPath, ZIP_RDONLY | ZIP_CHECKCONS, &error);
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

// Writes head followed by the file at tailPath (when there is one) as the
// new content of path, through a temporary file renamed over it.
bool replaceWith(const char* path, const std::string& head, const char* tailPath) {
  std::string tail;
  if (tailPath != nullptr && exists(tailPath) && !readWhole(tailPath, tail)) return false;
  ReplacementFile out(path);
  if (!out.open()) return false;
  const bool written = std::fwrite(head.data(), 1, head.size(), out.file()) == head.size() &&
                       std::fwrite(tail.data(), 1, tail.size(), out.file()) == tail.size();
  return written && out.commit();
}

// dezipMinute with minuteFileMutex held.
bool dezipLocked(const char* minutePath, Log* log) {
  char zipPath[kMinuteZipPathSize];
  if (!minuteZipPath(minutePath, zipPath)) return true;  // such a minute is never zipped
  if (!exists(zipPath)) return true;
  std::string member;
  if (!readMember(zipPath, fileNameOf(minutePath), member) ||
      !replaceWith(minutePath, member, minutePath)) {
    Log::logf(log, "dezip [%s] failed: zip kept", zipPath);
    return false;
  }
  std::remove(zipPath);
  Log::logf(log, "dezip [%s]", zipPath);
  return true;
}

bool appendLocked(const char* minutePath, const uint8_t* data, std::size_t n, Log* log) {
  int fd = ::open(minutePath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENOENT) {
    makeDirs(minutePath, false);
    fd = ::open(minutePath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    Log::logf(log, "PacketArchive.write(), cannot open %s: %s", minutePath, std::strerror(errno));
    return false;
  }
  fchmod(fd, 0666);
  struct stat st;
  const off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
  std::size_t done = 0;
  int error = 0;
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
  if (::close(fd) != 0) ok = false;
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

// Companions of an unzipped minute: only the first minute of a folder gets
// them, and an existing one is never overwritten.
void placeCompanions(const ZipJob& job, const char* doc, const char* ss, Log& log) {
  log.print("NOT ZIPPING", false);
  if (hasFiles(folderOf(job.path).c_str(), ".ss")) return;
  const std::size_t len = std::strlen(job.path);
  const std::string prefix(job.path, len >= 2 ? len - 2 : 0);
  const std::string docDest = prefix + "station.xml";
  const std::string ssDest = prefix + "ss";
  if (!exists(docDest.c_str()) && copyFile(doc, docDest.c_str())) {
    chmod(docDest.c_str(), 0666);
    Log::logf(&log, "Copy [%s] to [%s]", doc, docDest.c_str());
  }
  if (!exists(ssDest.c_str()) && copyFile(ss, ssDest.c_str())) {
    chmod(ssDest.c_str(), 0666);
    Log::logf(&log, "Copy [%s] to [%s]", ss, ssDest.c_str());
  }
}

// The part of saveZip that moves the minute: take it away, zip it, place
// the zip or put the minute back. True when the zip was placed.
bool zipMinute(const ZipJob& job, const char* doc, const char* ss, Log& log) {
  char zipPath[kMinuteZipPathSize];
  if (!minuteZipPath(job.path, zipPath)) {
    Log::logf(&log, "saveZip(), minute not zipped: its zip name would not fit: %s", job.path);
    return false;
  }
  const char* name = fileNameOf(job.path);
  char work[kWorkPathSize];
  if (!formatCut(work, sizeof work, "%s/.minute.XXXXXX", folderOf(job.path).c_str())) {
    Log::logf(&log, "saveZip(), minute not zipped: no room for a work folder beside %s", job.path);
    return false;
  }
  std::string earlier;  // the minute member of an earlier zip, when one is there
  std::string takenPath;
  std::string memberPath;
  {
    std::lock_guard<std::mutex> lock(minuteFileMutex);
    if (!isRegularFile(job.path)) {
      Log::logf(&log, "saveZip(), %s is gone: nothing zipped", job.path);
      return false;
    }
    if (!job.replaces && exists(zipPath) && !readMember(zipPath, name, earlier)) {
      Log::logf(&log, "saveZip(), %s cannot be read: it and %s are kept", zipPath, job.path);
      return false;
    }
    if (mkdtemp(work) == nullptr) {
      Log::logf(&log, "saveZip(), cannot make %s: %s", work, std::strerror(errno));
      return false;
    }
    takenPath = std::string(work) + "/taken";
    if (std::rename(job.path, takenPath.c_str()) != 0) {
      Log::logf(&log, "saveZip(), cannot take %s: %s", job.path, std::strerror(errno));
      rmdir(work);
      return false;
    }
    takenMinutes.insert(job.path);
  }
  memberPath = std::string(work) + "/" + name;
  const std::string zipTemp = std::string(work) + "/minute.zip";
  bool ok = replaceWith(memberPath.c_str(), earlier, takenPath.c_str());
  std::string wanted;
  if (ok) ok = readWhole(memberPath.c_str(), wanted);
  if (ok) {
    std::list<std::string> names(job.files);
    names.push_back(doc);
    names.push_back(ss);
    names.push_back(memberPath);
    for (const std::string& n : names) log.print(n.c_str(), false);
    Log::logf(&log, "Zipping up a file called %s", zipPath);
    ok = makeZip(zipTemp.c_str(), names);
    if (ok && !memberMatches(zipTemp.c_str(), name, wanted)) {
      Log::logf(&log, "saveZip(), %s does not hold the whole minute: not placed", zipPath);
      ok = false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(minuteFileMutex);
    if (ok && std::rename(zipTemp.c_str(), zipPath) != 0) {
      Log::logf(&log, "saveZip(), cannot place %s: %s", zipPath, std::strerror(errno));
      ok = false;
    }
    if (!ok) {
      // Back in its place, ahead of any record that came in meanwhile.
      bool restored;
      if (exists(job.path)) {
        std::string head;
        restored = readWhole(takenPath.c_str(), head) && replaceWith(job.path, head, job.path);
      } else {
        restored = std::rename(takenPath.c_str(), job.path) == 0;
      }
      if (!restored) {
        Log::logf(&log, "saveZip(), cannot put %s back; it is kept as %s", job.path,
                  takenPath.c_str());
        takenMinutes.erase(job.path);
        return false;
      }
    }
    takenMinutes.erase(job.path);
  }
  std::remove(zipTemp.c_str());
  std::remove(memberPath.c_str());
  std::remove(takenPath.c_str());
  rmdir(work);
  return ok;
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

bool appendToMinute(const char* minutePath, const uint8_t* data, std::size_t n, Log* log) {
  if (minutePath == nullptr || minutePath[0] == '\0' || n == 0) return false;
  std::lock_guard<std::mutex> lock(minuteFileMutex);
  if (takenMinutes.count(minutePath) == 0) dezipLocked(minutePath, log);
  return appendLocked(minutePath, data, n, log);
}

bool dezipMinute(const char* minutePath, Log* log) {
  if (minutePath == nullptr || minutePath[0] == '\0') return true;
  std::lock_guard<std::mutex> lock(minuteFileMutex);
  if (takenMinutes.count(minutePath) != 0) return true;
  return dezipLocked(minutePath, log);
}

bool placeDownloadedMinute(const char* tempPath, const char* minutePath, Log* log) {
  std::lock_guard<std::mutex> lock(minuteFileMutex);
  if (std::rename(tempPath, minutePath) != 0) {
    Log::logf(log, "PacketArchive.addMiniseed(), cannot place %s: %s", minutePath,
              std::strerror(errno));
    std::remove(tempPath);
    return false;
  }
  chmod(minutePath, 0666);
  return true;
}

void setZipMakerForTest(ZipMaker maker) { zipMakerForTest = maker; }

bool saveZip(ZipJob& job) {
  const int64_t started = nowMillis();
  char logName[Log::kNameSize];
  formatCut(logName, sizeof logName, "%s.minute", job.folder);
  Log log(logName);
  log.setId(job.serial);
  Log::logf(&log, "Start zip of %s", job.path);
  if (job.fileType != 0) {
    Log::logf(&log, "Minute file unknown format: %d", job.fileType);
    return false;
  }
  char tmp[kTempPathSize];
  if (makeTempDirSuffix(tmp, job.folder) == nullptr || tmp[0] == '\0') {
    Log::logf(&log, "saveZip(), no temporary folder: %s not zipped", job.path);
    return false;
  }
  char settings[kWorkPathSize];
  char doc[kWorkPathSize];
  char ss[kWorkPathSize];
  formatCut(settings, sizeof settings, "%s%s/settings.ss", downloadDir, job.folder);
  formatCut(doc, sizeof doc, "%s%s.station.xml", tmp, job.folder);
  formatCut(ss, sizeof ss, "%s%s.ss", tmp, job.folder);
  if (writeStationDocument(settings, doc, job)) chmod(doc, 0666);
  copyFile(settings, ss);
  bool ok = true;
  if (job.zip) {
    ok = zipMinute(job, doc, ss, log);
  } else {
    placeCompanions(job, doc, ss, log);
  }
  removeTree(tmp);
  Log::logf(&log, "End zip dur=%.3f", static_cast<double>(nowMillis() - started) / 1000.0);
  return ok;
}
