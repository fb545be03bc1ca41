#include "shared/zipFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "shared/ReplacementFile.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/milliseconds.h"
#include "shared/printing.h"

std::mutex zipMutex;

namespace {

// The pauses after each added file; every other zip user waits through them.
constexpr int kPauseAfterMemberMicros = 200007;
constexpr int kPauseAfterFileMicros = 200008;
constexpr std::size_t kEntryFilePathSize = 256;  // unzipEntryToFile target: 255 characters
constexpr int kMinMemberNameLength = 3;

// An archive without members is its end-of-central-directory record alone.
constexpr unsigned char kEmptyZip[22] = {'P', 'K', 5, 6};

struct ZipDiscarder {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipReader = std::unique_ptr<zip_t, ZipDiscarder>;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

const char* lastElement(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

zip_t* openZipReader(const char* path, int flags) {
  // Opened by the one rule: a link, a FIFO or a folder is no zip here.
  const int fd = openForRead(path);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    return nullptr;
  }
  int error = 0;
  zip_t* archive = zip_fdopen(fd, flags, &error);  // owns fd from here on
  if (archive == nullptr) ::close(fd);
  return archive;
}

namespace {

// Reads one member to its end into a malloc'ed buffer of *size + 1 bytes
// (the last one 0). Null on any failure, a wrong length or a CRC mismatch
// (libzip checks the CRC when a read reaches the end).
uint8_t* readMember(zip_t* archive, zip_uint64_t index, uint32_t* size) {
  zip_stat_t st;
  if (zip_stat_index(archive, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
      st.size >= UINT32_MAX) {
    return nullptr;
  }
  std::unique_ptr<uint8_t, FreeDeleter> data(static_cast<uint8_t*>(std::malloc(st.size + 1)));
  zip_file_t* member = zip_fopen_index(archive, index, 0);
  if (data == nullptr || member == nullptr) {
    if (member != nullptr) zip_fclose(member);
    return nullptr;
  }
  zip_uint64_t total = 0;
  bool ok = true;
  while (total < st.size) {
    const zip_int64_t got = zip_fread(member, data.get() + total, st.size - total);
    if (got <= 0) {
      ok = false;
      break;
    }
    total += static_cast<zip_uint64_t>(got);
  }
  uint8_t probe;
  ok = ok && zip_fread(member, &probe, 1) == 0;  // the end, where the CRC is checked
  zip_fclose(member);
  if (!ok) return nullptr;
  data.get()[st.size] = 0;
  *size = static_cast<uint32_t>(st.size);
  return data.release();
}

// Copies what read(buffer, size) gives, block by block, to out until it
// gives 0; false when it fails (below 0) or out takes less. *total counts
// the bytes copied.
template <typename Read>
bool copyBlocks(Read read, FILE* out, zip_uint64_t* total) {
  std::vector<char> block(65536);
  for (;;) {
    const zip_int64_t got = read(block.data(), block.size());
    if (got == 0) return true;
    if (got < 0 || std::fwrite(block.data(), 1, static_cast<std::size_t>(got), out) !=
                       static_cast<std::size_t>(got)) {
      return false;
    }
    *total += static_cast<zip_uint64_t>(got);
  }
}

// Streams one member into a new file at path; a failed extraction leaves no
// partial file behind.
bool extractMember(zip_t* archive, zip_uint64_t index, const char* path) {
  zip_stat_t st;
  if (zip_stat_index(archive, index, 0, &st) != 0) return false;
  zip_file_t* member = zip_fopen_index(archive, index, 0);
  if (member == nullptr) return false;
  FILE* out = fopenForWrite(path, false);
  if (out == nullptr) {
    zip_fclose(member);
    return false;
  }
  zip_uint64_t total = 0;
  bool ok = copyBlocks(
      [member](char* buffer, std::size_t size) { return zip_fread(member, buffer, size); }, out,
      &total);
  zip_fclose(member);
  ok = (std::fclose(out) == 0) && ok;
  if ((st.valid & ZIP_STAT_SIZE) != 0 && total != st.size) ok = false;
  if (!ok) removeFile(path);
  return ok;
}

// An absolute member name, or one with a ".." element, would be written
// outside the target folder.
bool leadsOutside(const char* name) {
  if (name[0] == '/') return true;
  for (const char* element = name; element != nullptr;) {
    const char* slash = std::strchr(element, '/');
    const std::size_t length = slash != nullptr ? static_cast<std::size_t>(slash - element)
                                                : std::strlen(element);
    if (length == 2 && element[0] == '.' && element[1] == '.') return true;
    element = slash != nullptr ? slash + 1 : nullptr;
  }
  return false;
}

// unzipTo, also counting the members that failed to extract.
bool unzipCounting(const char* zipPath, const char* dir, std::list<char*>& paths, int* failed) {
  ZipReader archive(openZipReader(zipPath));
  if (archive == nullptr) return false;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  const std::size_t dirLength = std::strlen(dir);
  const bool dirHasSlash = dirLength > 0 && dir[dirLength - 1] == '/';
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* stored = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (stored == nullptr) {
      ++*failed;
      continue;
    }
    char name[kZipMemberNameSize];
    copyCut(name, stored);
    if (leadsOutside(name)) {
      printMsg("unzipTo(), member [%s] of %s leads outside %s, skipped\n", name, zipPath, dir);
      continue;
    }
    char* target = static_cast<char*>(std::malloc(kZipNameSize));
    if (target == nullptr) {
      ++*failed;
      continue;
    }
    formatCut(target, kZipNameSize, dirHasSlash ? "%s%s" : "%s/%s", dir, name);
    paths.push_back(target);
    const bool isFolder = name[0] != '\0' && name[std::strlen(name) - 1] == '/';
    // A folder entry holds no data: that it gives no file is no loss.
    if (!extractMember(archive.get(), index, target) && !isFolder) ++*failed;
  }
  return true;
}

void freePaths(std::list<char*>& paths) {
  for (char* p : paths) std::free(p);
  paths.clear();
}

enum class InputRead { kRead, kMissing, kUnreadable };

// The whole content of an input file. A file that does not exist is
// "missing"; one that exists but cannot be read completely (no access, a
// folder, an I/O error) is "unreadable".
InputRead readInput(const char* path, std::vector<uint8_t>& data) {
  // Opened by the one rule: a FIFO would otherwise wait for a writer,
  // holding zipMutex and every other zip user with it, and a link planted
  // at an input would put what it points to into the zip.
  const int fd = openForRead(path);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return InputRead::kMissing;
    printMsg("zipFiles(), cannot open %s: %s\n", path, openErrorText(errno));
    return InputRead::kUnreadable;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    printMsg("zipFiles(), cannot open %s: %s\n", path, std::strerror(errno));
    ::close(fd);
    return InputRead::kUnreadable;
  }
  data.resize(static_cast<std::size_t>(st.st_size));
  std::size_t total = 0;
  for (;;) {
    if (total == data.size()) data.resize(total + 65536);  // the file may have grown
    const ssize_t got = ::read(fd, data.data() + total, data.size() - total);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      printMsg("zipFiles(), cannot read %s: %s\n", path, std::strerror(errno));
      ::close(fd);
      return InputRead::kUnreadable;
    }
    total += static_cast<std::size_t>(got);
  }
  ::close(fd);
  data.resize(total);
  return InputRead::kRead;
}

// One zip being made. libzip reads its sources only when the archive is
// closed, after zipFiles has removed its work folders, so every member's
// bytes are read when it is added and kept here until then.
class ZipMaker {
 public:
  // source is the memory the archive is written to; the maker keeps it.
  ZipMaker(zip_t* archive, zip_source_t* source) : _archive(archive), _source(source) {}
  ~ZipMaker() {
    if (_archive != nullptr) zip_discard(_archive);
    zip_source_free(_source);
  }
  ZipMaker(const ZipMaker&) = delete;
  ZipMaker& operator=(const ZipMaker&) = delete;

  // Adds filePath under memberName unless the name was taken before or is
  // shorter than 3 characters. A missing file is skipped. False when the file
  // exists but could not be read or stored.
  bool addZipMember(const char* memberName, const char* filePath) {
    if (_added.count(memberName) != 0) return true;  // the first file of a name wins
    if (std::strlen(memberName) < kMinMemberNameLength) return true;
    _added.insert(memberName);
    std::vector<uint8_t> data;
    const InputRead read = readInput(filePath, data);
    if (read == InputRead::kMissing) return true;
    if (read == InputRead::kUnreadable) return false;
    _contents.push_back(std::move(data));
    const std::vector<uint8_t>& kept = _contents.back();
    zip_source_t* source = zip_source_buffer(_archive, kept.data(), kept.size(), 0);
    if (source == nullptr) return reportStoreFailure(memberName);
    const zip_int64_t index = zip_file_add(_archive, memberName, source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(source);
      return reportStoreFailure(memberName);
    }
    // Level 1: the fastest, as the minute zips are made while data arrives.
    zip_set_file_compression(_archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    return true;
  }

  // Writes the archive, made in memory, to path under a fresh name in its
  // folder (opened without following a link) and renames it over path, so
  // that no zip is written by name and readers never see half of one. An
  // archive without members is written here, as libzip would write nothing.
  // False, with path removed, when it could not be written whole.
  bool finish(const char* path) {
    zip_t* archive = _archive;
    _archive = nullptr;
    ReplacementFile out(path);
    bool written = false;
    if (zip_get_num_entries(archive, 0) == 0) {
      zip_discard(archive);
      written = out.open() &&
                std::fwrite(kEmptyZip, 1, sizeof kEmptyZip, out.file()) == sizeof kEmptyZip;
    } else if (zip_close(archive) != 0) {
      printMsg("zipFiles(), cannot finish %s: %s\n", path, zip_strerror(archive));
      zip_discard(archive);
      removeFile(path);
      return false;
    } else {
      written = out.open() && copySource(out.file());
    }
    if (!written || !out.commit()) {
      const int error = errno;  // the caller's reason; the line and the removal may change errno
      printMsg("zipFiles(), cannot write %s: %s\n", path, openErrorText(error));
      removeFile(path);
      errno = error;
      return false;
    }
    return true;
  }

 private:
  // The bytes zip_close wrote into the memory source, to out.
  bool copySource(FILE* out) {
    if (zip_source_open(_source) != 0) return false;
    zip_uint64_t total = 0;
    zip_source_t* source = _source;
    const bool ok = copyBlocks(
        [source](char* buffer, std::size_t size) { return zip_source_read(source, buffer, size); },
        out, &total);
    zip_source_close(_source);
    return ok;
  }

  bool reportStoreFailure(const char* memberName) {
    printMsg("zipFiles(), cannot store %s: %s\n", memberName, zip_strerror(_archive));
    return false;
  }

  zip_t* _archive;                            // owned until finish()
  zip_source_t* _source;                      // the archive's bytes in memory, held
  std::set<std::string> _added;               // member names taken so far
  std::deque<std::vector<uint8_t>> _contents; // bytes of every member, until the archive is written
};

}  // namespace

bool zipFiles(const char* zipPath, const char names[][kZipNameSize], int count) {
  std::lock_guard<std::mutex> lock(zipMutex);
  if (zipPath == nullptr) return false;
  if (names == nullptr) count = 0;
  removeFile(zipPath);
  // Whether the zip can be made at all is known now; the empty file holds
  // its name until the whole zip, made in memory, replaces it.
  const int probe = openForWrite(zipPath, false);
  if (probe < 0) {
    printMsg("zipFiles(), cannot create %s: %s\n", zipPath, openErrorText(errno));
    return false;
  }
  close(probe);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = nullptr;
  if (source != nullptr) {
    zip_source_keep(source);  // outlives the archive: zip_close writes into it
    archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  }
  if (archive == nullptr) {
    printMsg("zipFiles(), cannot create %s: %s\n", zipPath, zip_error_strerror(&error));
    zip_error_fini(&error);
    removeFile(zipPath);
    if (source != nullptr) {
      zip_source_free(source);
      zip_source_free(source);
    }
    return false;
  }
  zip_error_fini(&error);
  ZipMaker maker(archive, source);
  bool allRead = true;
  for (int i = 0; i < count; ++i) {
    char name[kZipNameSize];
    copyCut(name, names[i]);
    const bool isZip = std::strstr(name, ".zip") != nullptr;
    // Only a zip is unpacked, so only a zip needs a work folder.
    char work[kTempDirSize] = {};
    if (isZip) makeTempDir(work);
    std::list<char*> extracted;
    int failed = 0;
    const bool haveWork = isZip && work[0] != '\0' && isDirectory(work);
    if (isZip && !haveWork) {
      // Members cannot be unpacked: keep the zip itself and report.
      printMsg("zipFiles(), no work folder %s for %s\n", work, name);
      allRead = false;
    }
    if (haveWork && unzipCounting(name, work, extracted, &failed)) {
      if (failed > 0) {
        printMsg("zipFiles(), %d members of %s could not be read\n", failed, name);
        allRead = false;
      }
      int taken = 0;
      for (const char* path : extracted) {
        if (taken++ >= kZipMaxMembers) break;
        allRead = maker.addZipMember(lastElement(path), path) && allRead;
        sleepMicros(kPauseAfterMemberMicros);
      }
    } else {
      allRead = maker.addZipMember(lastElement(name), name) && allRead;
      sleepMicros(kPauseAfterFileMicros);
    }
    if (work[0] != '\0') removeTree(work);
    freePaths(extracted);
  }
  return maker.finish(zipPath) && allRead;
}

bool zipFileList(const char* zipPath, const std::list<std::string>& names) {
  if (names.empty()) return false;
  const std::size_t count =
      names.size() < static_cast<std::size_t>(kZipMaxNames) ? names.size() : kZipMaxNames;
  std::unique_ptr<char[][kZipNameSize]> slots = std::make_unique<char[][kZipNameSize]>(count);
  std::size_t i = 0;
  for (const std::string& name : names) {
    if (i == count) break;
    copyCut(slots[i++], name.c_str());
  }
  return zipFiles(zipPath, slots.get(), static_cast<int>(count));
}

bool unzipTo(const char* zipPath, const char* dir, std::list<char*>& paths) {
  if (dir == nullptr) return false;
  int failed = 0;
  return unzipCounting(zipPath, dir, paths, &failed);
}

bool unzipIfZip(const char* path, const char* dir, std::list<char*>& paths) {
  if (path == nullptr || std::strstr(path, ".zip") == nullptr) return false;
  return unzipTo(path, dir, paths);
}

namespace {

// Reads at most maxBytes of a member from its start into a malloc'ed buffer
// of *size + 1 bytes (the last one 0). No CRC check: the member is not read
// to its end. Null on a read failure.
uint8_t* readMemberHead(zip_t* archive, zip_uint64_t index, uint32_t maxBytes, uint32_t* size) {
  std::unique_ptr<uint8_t, FreeDeleter> data(
      static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(maxBytes) + 1)));
  zip_file_t* member = zip_fopen_index(archive, index, 0);
  if (data == nullptr || member == nullptr) {
    if (member != nullptr) zip_fclose(member);
    return nullptr;
  }
  uint32_t total = 0;
  bool ok = true;
  while (total < maxBytes) {
    const zip_int64_t got = zip_fread(member, data.get() + total, maxBytes - total);
    if (got == 0) break;
    if (got < 0) {
      ok = false;
      break;
    }
    total += static_cast<uint32_t>(got);
  }
  zip_fclose(member);
  if (!ok) return nullptr;
  data.get()[total] = 0;
  *size = total;
  return data.release();
}

// Finds the first member named name (cut at 99 characters) of zipPath and
// hands it to read. No lock; the messages of unzipEntryToMemory.
template <typename Read>
uint8_t* readNamedMember(const char* zipPath, const char* name, uint32_t* size, Read read) {
  uint32_t ignored = 0;
  if (size == nullptr) size = &ignored;
  *size = 0;
  ZipReader archive(openZipReader(zipPath));
  if (archive == nullptr) {
    printMsg("zip file appears invalid\n");
    return nullptr;
  }
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count <= 0) {
    printMsg("zip file does not contain files\n");
    return nullptr;
  }
  if (name == nullptr) return nullptr;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* stored = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (stored == nullptr) continue;
    char cut[kZipMemberNameSize];
    copyCut(cut, stored);
    if (std::strcmp(cut, name) == 0) return read(archive.get(), index, size);
  }
  return nullptr;
}

}  // namespace

uint8_t* unzipEntryToMemory(const char* zipPath, const char* name, uint32_t* size) {
  std::lock_guard<std::mutex> lock(zipMutex);
  return readNamedMember(zipPath, name, size, readMember);
}

uint8_t* unzipEntryHead(const char* zipPath, const char* name, uint32_t maxBytes,
                        uint32_t* size) {
  return readNamedMember(zipPath, name, size,
                         [maxBytes](zip_t* archive, zip_uint64_t index, uint32_t* got) {
                           return readMemberHead(archive, index, maxBytes, got);
                         });
}

bool unzipEntryToFile(const char* zipPath, const char* name, const char* dir, bool append) {
  if (dir == nullptr || name == nullptr) return false;
  if (leadsOutside(name)) {
    printMsg("unzipEntryToFile(), member [%s] of %s leads outside %s, refused\n", name,
             zipPath != nullptr ? zipPath : "", dir);
    return false;
  }
  uint32_t size = 0;
  std::unique_ptr<uint8_t, FreeDeleter> data(unzipEntryToMemory(zipPath, name, &size));
  if (data == nullptr || size == 0) return false;
  char path[kEntryFilePathSize];
  formatCut(path, sizeof path, "%s/%s", dir, name);
  FILE* f = fopenForWrite(path, append);
  if (f == nullptr) return false;
  struct stat before;
  const off_t oldSize = ::fstat(fileno(f), &before) == 0 ? before.st_size : 0;
  bool ok = std::fwrite(data.get(), 1, size, f) == size;
  ok = std::fflush(f) == 0 && ok;
  if (!ok) {
    printMsg("unzipEntryToFile(), cannot write %s: %s\n", path, std::strerror(errno));
    // Take back a partial tail so the file holds what it held before.
    if (append && ftruncate(fileno(f), oldSize) != 0) {
      printMsg("unzipEntryToFile(), cannot restore %s\n", path);
    }
  }
  ok = std::fclose(f) == 0 && ok;
  if (!ok && !append) removeFile(path);
  return ok;
}
