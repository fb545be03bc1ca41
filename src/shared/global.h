#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <mutex>
#include <string>

// Free functions every part of the hub uses: sleeping, clocks, calendar
// conversion, random numbers, console printing, user folders, thread exit,
// small text helpers, and the file and folder functions. None of them logs
// to a Log; the few messages they have go to standard output through
// printMsg/printTimed and are seen only while printing is on.

// Sleeping and clocks. All reads and sleeps go through the Clock seam.

// Small text helpers.

// Files and folders. Folder walks never follow symbolic links, skip names
// starting with '.' and look at no more than 9999 entries of one folder.

// Ordered list of names: new names go to the back, a name is held once.
using NameList = std::list<std::string>;

constexpr std::size_t kJoinPathSize = 256;      // joinPath output, 255 characters
constexpr std::size_t kTempDirSize = 130;       // makeTempDir output, 129 characters

// Creates path (cut at 254) and its missing parents; only '/' separates.
// With isDir false the last element is a file name and is dropped (no '/':
// nothing happens, 0); with isDir true one trailing '/' or '\' is dropped.
// Parents of one or two characters ("C:", ".") are never created. Returns
// the last mkdir's result: 0 created, -1 not (for example because it exists).
int makeDirs(const char* path, bool isDir);
// Formats a path (cut at 198) and calls makeDirs(path, false).
void makeDirsf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "%s%s" or "%s/%s" of dir and name into out, cut at min(size, 256) - 1.
void joinPath(char* out, std::size_t size, const char* dir, const char* name);
template <std::size_t N>
void joinPath(char (&out)[N], const char* dir, const char* name) {
  joinPath(out, N, dir, name);
}
int removeFile(const char* path);
// Opens path for writing, appending or from empty. A file it creates gets
// mode 0666 whatever the umask, as other programs read these files. A path
// whose last element is a symbolic link is refused (ELOOP): what it points
// to is never written; a FIFO without a reader is refused (ENXIO).
// -1 (openForWrite) or null (fopenForWrite) with errno set on failure.
int openForWrite(const char* path, bool append);
FILE* fopenForWrite(const char* path, bool append);
// Removes dir and everything below it (at most 1000 entries per folder;
// '.' entries and entries whose path is over 298 characters are kept, so
// their folder stays). True when dir went.
bool removeTree(const char* dir);
// A fresh folder "<lxsuiteRoot>/tmp/zzz<n>/" (n in 1..32766), or with the
// suffix after n, created with its parents and never shared with another
// caller. buf gets the path (cut at min(size, 130) - 1); returns buf.
// When the folder cannot be made, buf is emptied and the result is null
// (printed "makeTempDir cannot create [...]"): the caller fails instead of
// working in a folder that is not there.
char* makeTempDir(char* buf, std::size_t size);
char* makeTempDirSuffix(char* buf, std::size_t size, const char* suffix);
template <std::size_t N>
char* makeTempDir(char (&buf)[N]) {
  return makeTempDir(buf, N);
}
template <std::size_t N>
char* makeTempDirSuffix(char (&buf)[N], const char* suffix) {
  return makeTempDirSuffix(buf, N, suffix);
}

// File status. A path that cannot be examined counts with all times 0.
int fileAgeSeconds(const char* path);   // now - newest of atime, mtime, ctime
time_t fileMtime(const char* path);     // 0 when missing
long fileSize(const char* path);        // -1 when it cannot be opened or is a folder
bool isRegularFile(const char* path);
bool isDirectory(const char* path);
bool setFileAge(const char* path, int ageSeconds);  // atime = mtime = now - age
bool setFileTime(const char* path, time_t t);

// Listings. listFiles walks dir and its subfolders and appends regular files
// (name, or dir + name with withPath) that end with suffix (when not empty)
// and, with minAge > 0 and ageTest, are at least minAge seconds old. Returns
// how many names this folder itself added (subfolders do not count).
int listFiles(const std::string& dir, NameList& names, bool withPath, const std::string& suffix,
              int minAge, bool ageTest);
int listFilesIn(const std::string& dir, NameList& names, bool withPath);
bool hasFiles(const char* dir, const std::string& suffix);  // files in dir itself

// Purges. Each returns the number of removals attempted. A dir that is
// empty or over 219 characters (a trailing '/' not counted) is reported as
// not opened and left alone.
int deleteFilesBefore(const char* dir, time_t t);          // newest of mtime, ctime < t
int deleteFilesBeforeTime(const char* dir, time_t t);      // 0 for a dir under 6 characters
int deleteFilesOlderThan(const char* dir, int ageSeconds); // the same guard
int deleteFilesWithKeyword(const char* dir, const char* keyword);  // null keyword: all
// Removes files below dir whose atime is older than minAge seconds, and
// folders already empty. Returns the walk's result (0 when finished).
int deleteTreeOlderThan(const char* dir, int minAgeSeconds);

// Whole files and lines.

// True when path names the file open is open on (same device and inode);
// false when either cannot be examined.
bool isSameFile(FILE* open, const char* path);
// Copies src to dst (at most 30001 blocks of 512 bytes); false when either
// cannot be opened, dst is src itself (same device and inode, left untouched)
// or dst cannot be written completely ("Can't write to %s").
bool copyFile(const char* src, const char* dst);
// The whole file in a malloc'ed buffer of *size + 1 bytes, NUL-terminated.
// *size = -1 and null when it cannot be opened or is a folder; *size = 0 and null when
// empty. *size is the number of bytes actually read. The caller frees it.
char* readFile(const char* path, long* size);
// One line of printable characters (32..126) from f, at most 1000 read;
// null at the end of the file. malloc'ed; the caller frees it.
char* readLine(FILE* f);
// The same from buf[*pos..len); *pos moves past what was taken and becomes
// -1 at the end of buf. Null when nothing is left.
char* readLineFromBuffer(const char* buf, int len, int* pos);

// Frees the pointers of list from the front and removes their elements,
// stopping at a null pointer (it and what follows stay). At most 9999 per call.
template <typename T>
void clearPtrList(std::list<T*>& list) {
  for (int i = 0; i < 9999 && !list.empty(); ++i) {
    T* p = list.front();
    if (p == nullptr) return;
    std::free(p);
    list.pop_front();
  }
}

