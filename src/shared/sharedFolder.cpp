#include "shared/sharedFolder.h"

#include <sys/stat.h>

#include "shared/folderWalk.h"

int openSharedFolder(const char* path) {
  const int fd = openFolder(path, true);
  if (fd >= 0) fchmod(fd, 0777);
  return fd;
}
