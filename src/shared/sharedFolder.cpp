#include "shared/sharedFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include "shared/folderWalk.h"

int openSharedFolder(const char* path) {
  const int fd = openFolder(path, true);
  // Another account's folder there (one a user made itself, or one the
  // operator linked) keeps the mode its owner gave it.
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid()) fchmod(fd, 0777);
  return fd;
}
