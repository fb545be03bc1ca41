/*
 * Renames, makes a private temporary folder, or makes a folder, each by path, after the folder
 * walk has opened the folder that holds the last element. The final name is then resolved through
 * that folder's descriptor, so a folder swapped in at the path meanwhile is not used. UniqueFd
 * closes every descriptor on each return.
 */
#include "shared/walkedEntries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "shared/UniqueFd.h"
#include "shared/fixedText.h"
#include "shared/folderWalk.h"

int renameWalked(const char* from, const char* to) {
  const char* fromName = nullptr;
  const char* toName = nullptr;
  UniqueFd fromFolder(openHoldingFolder(from, false, &fromName));
  if (!fromFolder.isOpen()) return -1;
  UniqueFd toFolder(openHoldingFolder(to, false, &toName));
  if (!toFolder.isOpen()) return -1;
  return renameat(fromFolder.get(), fromName, toFolder.get(), toName);
}

bool makePrivateFolderWalked(char* pathTemplate) {
  const char* name = nullptr;
  UniqueFd folder(openHoldingFolder(pathTemplate, false, &name));
  if (!folder.isOpen()) return false;
  // mkdtemp in the very folder the descriptor holds, whatever is swapped in
  // at its name meanwhile.
  char inFolder[PATH_MAX];
  // The /proc/self/fd path makes mkdtemp work inside the held folder; the path ends in the
  // template's XXXXXX.
  if (!formatCut(inFolder, sizeof inFolder, "/proc/self/fd/%d/%s", folder.get(), name)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (mkdtemp(inFolder) == nullptr) return false;
  // name points into pathTemplate, so the template's final element gets the same-length tail of
  // inFolder, bringing the six new characters back.
  char* last = pathTemplate + (name - pathTemplate);
  const std::size_t length = std::strlen(last);
  std::memcpy(last, inFolder + std::strlen(inFolder) - length, length);
  return true;
}

int makeFolderWalked(const char* path, mode_t mode) {
  const char* name = nullptr;
  UniqueFd folder(openHoldingFolder(path, false, &name));
  if (!folder.isOpen() || mkdirat(folder.get(), name, mode) != 0) return -1;
  UniqueFd made(openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A folder of another account's swapped in since mkdirat keeps its mode.
  struct stat st;
  // The mode change is best effort: 0 is returned once mkdirat succeeded.
  if (made.isOpen() && fstat(made.get(), &st) == 0 && st.st_uid == geteuid()) fchmod(made.get(), mode);
  return 0;
}
