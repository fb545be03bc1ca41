#pragma once

#include <cstddef>
#include <cstring>
#include <ctime>
#include <list>
#include <string>

// Folders: paths, creation, temporary folders, listings and purges. Every
// folder is entered as folderWalk.h says (no link followed below the
// operator's roots), and every walk acts on each entry relative to its
// folder's descriptor: a link, at the top as inside, is removed or skipped as
// a link and never followed. Walks skip names starting with '.' and look
// at no more than 9999 entries of one folder. The few messages go to
// standard output through printTimed.

// Ordered list of names: new names go to the back, a name is held once.
using NameList = std::list<std::string>;

constexpr std::size_t kJoinPathSize = 256;      // joinPath output, 255 characters
constexpr std::size_t kTempDirSize = 130;       // makeTempDir output, 129 characters

// Creates path (cut at 254) and its missing parents; only '/' separates.
// With isDir false the last element is a file name and is dropped (no '/':
// nothing happens, 0); with isDir true one trailing '/' or '\' is dropped.
// Parents of one or two characters ("C:", ".") are never created; new
// folders get mode 0777 through their own descriptor. Returns
// the last mkdir's result: 0 created, -1 not (for example because it exists);
// when a parent could not be made, errno then gives that parent's reason.
int makeDirs(const char* path, bool isDir);
// Formats a path (cut at 198) and calls makeDirs(path, false).
void makeDirsf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "%s%s" or "%s/%s" of dir and name into out, cut at min(size, 256) - 1.
void joinPath(char* out, std::size_t size, const char* dir, const char* name);
template <std::size_t N>
void joinPath(char (&out)[N], const char* dir, const char* name) {
  joinPath(out, N, dir, name);
}
// Removes dir and everything below it (at most 1000 entries per folder;
// '.' entries and entries whose path is over 298 characters are kept, so
// their folder stays). A link at dir, or inside, goes itself. True when dir
// went.
bool removeTree(const char* dir);
// A test seam: called by removeTree's walk once it has seen that name, in
// the folder open on folderFd, is a folder, and before it opens it, so that
// a test can swap it for a link exactly there. Null (the default) for none.
using RemovalLookHook = void (*)(int folderFd, const char* name);
void setRemovalLookHookForTest(RemovalLookHook hook);
// A fresh folder "<lxsuiteRoot>/tmp/zzz<n>.<r>/" (n in 1..32766, r six
// random letters or digits), or with the suffix after n, created with its
// parents and never shared with another caller. It is the hub's alone (mode
// 0700) in a tmp/ that is the hub's alone too (mode 0700): no one else can
// take its name in advance, rename it or plant anything in it. buf gets the
// path (cut at min(size, 130) - 1); returns buf.
// When the folder cannot be made, or no user folder is set (lxsuiteRoot
// empty: nothing is made or re-moded), buf is emptied and the result is
// null (printed "makeTempDir cannot create ..."): the caller fails instead
// of working in a folder that is not there.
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
// folders already empty. Returns 0 when the walk finished, -1 when dir
// cannot be opened.
int deleteTreeOlderThan(const char* dir, int minAgeSeconds);
// An archive's retention below dir: removes the regular files whose name
// ends in one of the endings and whose last read or write is more than
// minAgeSeconds ago, then the folders this left empty, and folders found
// empty whose last change is that old. Anything else stays: files of other
// endings, links (never followed), hidden entries and what lies below them,
// dir itself. Returns the number of files and folders removed.
int purgeArchiveTree(const char* dir, int minAgeSeconds, const char* const* endings,
                     int endingCount);
