#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>

// Files: opening for writing, status and times, whole files and lines. The
// few messages go to standard output through printMsg/printTimed.

int removeFile(const char* path);
// Opens path for writing, appending or from empty. A file it creates gets
// mode 0666 whatever the umask, as other programs read these files. A path
// whose last element is a symbolic link is refused (ELOOP): what it points
// to is never written; a FIFO without a reader is refused (ENXIO).
// -1 (openForWrite) or null (fopenForWrite) with errno set on failure.
int openForWrite(const char* path, bool append);
FILE* fopenForWrite(const char* path, bool append);

// File status. A path that cannot be examined counts with all times 0.
int fileAgeSeconds(const char* path);   // now - newest of atime, mtime, ctime
time_t fileMtime(const char* path);     // 0 when missing
long fileSize(const char* path);        // -1 when it cannot be opened or is a folder
bool isRegularFile(const char* path);
bool isDirectory(const char* path);
bool setFileAge(const char* path, int ageSeconds);  // atime = mtime = now - age
bool setFileTime(const char* path, time_t t);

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
