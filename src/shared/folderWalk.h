#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// The one way into the hub's folders. Every user may write to the folders
// the hub makes (mode 0777), and the hub runs as root, so any user could
// rename one away and put a link to another tree at its name. Below a
// followed root nothing is followed: each folder is opened element by
// element from the root's descriptor (or in one step that refuses every
// link), and a link on the way fails with ELOOP, anything else that is not
// a folder with ENOTDIR. A FIFO at a folder's name never holds the caller.
//
// Followed roots are the folders the operator names (the base folder, the
// user folder, the request folder, the archives' fixed leading parts, the
// monitor folder, and links the operator put directly in the base folder):
// they may be links and are followed. A relative path below no registered
// root starts at the working folder (the base folder, itself a root); an
// absolute one at "/", with nothing below followed. Nothing here logs.

// Registers path (absolute, or relative to the working folder) as a root
// whose own text is followed. Call before the threads start; roots stay
// until clearFollowedRoots (tests only). A root's descriptor is kept from
// its first use and opened again when what its text names has changed (the
// folder removed and made anew, or the working folder changed under a
// relative root) and a walk below it finds nothing.
void addFollowedRoot(const char* path);
void clearFollowedRoots();
// Registers each entry directly in baseFolder that is a link to a folder
// and belongs to this process's own user (an operator's move of a folder to
// another disk). A link of another user is left unregistered, so it is
// refused like any link. Returns how many it registered.
int addOwnLinkRoots(const char* baseFolder);

// An O_DIRECTORY descriptor of path (the caller closes it), or -1 with
// errno. With create, missing folders are made, mode 0777 set through the
// new folder's own descriptor; *madeLast (may be null) then tells whether
// the last element was made by this call.
int openFolder(const char* path, bool create, bool* madeLast = nullptr);

// The folder holding path's last element, opened as openFolder does, and
// *lastName pointing at that element inside path ("" when path ends in
// '/'). A path without '/' is held by the working folder.
int openHoldingFolder(const char* path, bool create, const char** lastName);

// openat of path with flags and mode, walked as above: neither a folder on
// the way nor the last element is followed (a link at the last element:
// ELOOP). -1 with errno.
int openWalked(const char* path, int flags, mode_t mode);

// lstat of path through the walk: a link at the last element is described
// itself; a path that is a root is its folder. False with errno.
bool statWalked(const char* path, struct stat* st);

// Tests only, with no other thread in the hub's folders: false walks every
// path element by element, as on a kernel without the one-step lookup;
// true asks the kernel again.
void useOneStepResolve(bool use);
