#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>

#include <sys/stat.h>

// Files: opening for writing, status and times, whole files and lines. The
// few messages go to standard output through printMsg/printTimed.

// Removes the entry at path (a file, a link as itself, an empty folder),
// through the descriptor of its folder; 0, or -1 with errno.
int removeFile(const char* path);

// The one rule for opening a file in the hub's folders, which every local
// user may write to: the last element of path is never followed (a link
// there is refused: ELOOP), the open never waits (a FIFO fails at once or is
// refused), and only a regular file is taken (a folder: EISDIR; a FIFO,
// socket or device: ENXIO), and the folders above it are walked as
// folderWalk.h says: a link on the way is refused (ELOOP), a non-folder on
// the way too (ENOTDIR); only the operator's roots may be links. Modes
// change only through the descriptor.
// Nothing here logs: callers name the file and openErrorText(errno) in their
// one line, and a reader takes a refused entry for a missing file.
//
// Opens path for writing, appending or from empty (an existing file is
// emptied only once it is known to be the hub's own). A file it creates
// gets mode 0666 whatever the umask, as other programs read these files; an
// existing one keeps its mode, and is taken only when it is the hub's own:
// owned by the hub's user, with no other name (EPERM otherwise: another
// user's file, or a hard link to a file elsewhere). Callers never set the
// mode of what this opened. -1 (openForWrite) or null (fopenForWrite) with
// errno set on failure.
int openForWrite(const char* path, bool append);
FILE* fopenForWrite(const char* path, bool append);
// The hub's own file, the only kind it empties, appends to or removes in a
// folder others may write: a regular file with no other name, owned by
// root, the hub's user or the operator (isTrustedOwner).
bool isHubOwnFile(const struct stat& st);
// Opens an existing regular file for reading; -1 or null with errno set.
int openForRead(const char* path);
FILE* fopenForRead(const char* path);
// True when errno from the opens above means that path holds something other
// than a regular file of the hub's own (a link, a folder, a FIFO, another
// user's file ...), or that something other than a folder stands on the
// way to it.
bool isRefusedEntry(int err);
// For ELOOP the link this thread's latest walk refused ("<link>: a link of
// uid N, not followed", see folderWalk.h) or "a link, not followed"; "not a
// regular file", "not a folder on the way"; for EPERM from openForWrite
// "a file of uid N, not the hub's" or "a file with N links, not the
// hub's"; or strerror(err).
const char* openErrorText(int err);

// File status, walked as folderWalk.h says (a link at the last element is
// described itself). A path that cannot be examined counts with all times 0.
int fileAgeSeconds(const char* path);   // now - newest of atime, mtime, ctime
time_t fileMtime(const char* path);     // 0 when missing
long fileSize(const char* path);        // -1 when it cannot be opened (the rule above)
bool isRegularFile(const char* path);   // the entry itself: a link at path is none
bool isDirectory(const char* path);     // a root that is a link counts; no other link does
// atime = mtime = now - age, or t. A link at path gets the times itself:
// what it points to is not touched. Only a folder or a regular file with
// no other name gets them (EPERM for a hard link, a FIFO or a device).
bool setFileAge(const char* path, int ageSeconds);
bool setFileTime(const char* path, time_t t);

// True when path names the file open is open on (same device and inode);
// false when either cannot be examined.
bool isSameFile(FILE* open, const char* path);
// Copies src to dst (at most 30001 blocks of 512 bytes), both opened by the
// rule above (a new dst gets mode 0666); false when either cannot be opened
// (a refused entry prints "copyFile(), %s: %s, left alone"), dst is src
// itself (same device and inode, left untouched) or dst cannot be written
// completely ("Can't write to %s").
bool copyFile(const char* src, const char* dst);
// The whole file in a malloc'ed buffer of *size + 1 bytes, NUL-terminated.
// Opened by the rule above: *size = -1 and null when it cannot be opened or
// is refused (a link, a folder, a FIFO); *size = 0 and null when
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
