#include "shared/sharedFolder.h"

#include "shared/folderWalk.h"

int openSharedFolder(const char* path) {
  // The walk sets 0777 on each folder it makes, and on no other.
  return openFolder(path, true);
}
