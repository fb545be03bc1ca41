#pragma once

#include <sys/types.h>

// Acts on one entry of the hub's folders by its path, the folder that holds
// it opened by the folder walk (shared/folderWalk.h): no link on the way
// below a followed root is followed, and the entry itself is acted on as an
// entry (a link there is renamed itself, never what it points to). -1 (or
// false) with errno on failure, as the system calls they stand for. Nothing
// here logs. Removals by name: removeFile (shared/files.h).

// rename(from, to); both names in folders opened by the walk.
int renameWalked(const char* from, const char* to);
// A fresh folder of mode 0700 at pathTemplate, whose last element ends in
// "XXXXXX": those six characters are replaced in place by ones no one could
// take in advance (as mkdtemp does), in the folder walked to. False with
// errno when it cannot be made.
bool makePrivateFolderWalked(char* pathTemplate);
// mkdir(path, mode), the mode then set through the new folder's descriptor
// whatever the umask. Its parent must exist.
int makeFolderWalked(const char* path, mode_t mode);
