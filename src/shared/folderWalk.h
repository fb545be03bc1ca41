#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

// The one way into the hub's folders. Every user may write to the folders
// the hub makes (mode 0777) and may rename what lies in them, and the hub
// runs as root, so any user could put a link, or a folder of its own holding
// its links, at a name the hub uses. So a link is followed only when it
// belongs to root, to the hub's own user, or to the operator (the owner of
// the folder the hub was started in, see rememberOperator); any other link
// fails with ELOOP wherever it is met, judged each time. Anything on the way
// that is not a folder fails with ENOTDIR. A FIFO at a folder's name never
// holds the caller. Folders on the way need only search permission. No
// folder is made among those a followed link's target names: while the
// target is missing, the walk fails with ENOENT.
//
// Roots are the folders the operator names (the base folder, the user
// folder, the request folder, the archives' fixed leading parts, the
// monitor folder). Their links are judged like any other; a root only
// marks where a mount may not answer (setRootOpenHook). Each walk looks its
// path up afresh from "/" or the working folder (in one kernel lookup that
// refuses every link when it can), so a folder renamed, removed or
// remounted is seen at the next walk and nothing keeps a mount busy. An
// open answered EAGAIN (a lease) fails at once, never retried. Nothing here
// logs: a refused link is kept for the calling thread (lastRefusedLink) and
// queued once for the hub to say (takeRefusedLink), from a thread that holds
// no lock a walk may need.

// Registers path (absolute, or relative to the working folder) as a root.
// At most 64 roots; the same root twice counts once. False when the list is
// full. Roots stay until clearFollowedRoots (tests only).
bool addFollowedRoot(const char* path);
void clearFollowedRoots();
int followedRootCount();

// Reads the operator's account, whose links are followed: the owner of the
// working folder, once, early in the start. False with errno when the folder
// cannot be examined; until then only root's and the hub's own links are
// followed.
bool rememberOperator();
// The operator's uid, or -1 for none.
long operatorUid();
// Tests only: sets the operator's uid, -1 for none.
void setOperatorUid(long uid);
// Whether uid is one whose links are followed and whose files the hub may
// write: root, the hub's own user or the operator.
bool isTrustedOwner(uid_t uid);

// An O_DIRECTORY descriptor of path (the caller closes it), or -1 with
// errno. Opened for reading, or (for a folder its user may search but not
// read) with O_PATH, which lists nothing and sets no mode. With create,
// missing folders are made, mode 0777 set through the new folder's own
// descriptor; *madeLast (may be null) then tells whether the last element
// was made by this call.
int openFolder(const char* path, bool create, bool* madeLast = nullptr);

// The folder holding path's last element, opened as openFolder does, and
// *lastName pointing at that element inside path ("" when path ends in
// '/'). A path without '/' is held by the working folder. The last element
// itself is not looked at: a link there is the caller's to act on.
int openHoldingFolder(const char* path, bool create, const char** lastName);

// openat of path with flags and mode, walked as above; a link at the last
// element is judged like any other (with O_PATH it is described itself).
// -1 with errno.
int openWalked(const char* path, int flags, mode_t mode);

// lstat of path through the walk: a link at the last element is described
// itself (unless path ends in '/'). False with errno.
bool statWalked(const char* path, struct stat* st);

// The path the file at path really is: links at its last element that the
// rule above follows are read and their targets put in their place (at most
// 40). False with errno ELOOP when such a link is refused, or the text of
// path itself when its last element is no link.
bool followedFilePath(const char* path, char* out, std::size_t size);

// "<path of link>: a link of uid N, not followed" for the last link the
// calling thread's latest walk refused; "" when it refused none.
const char* lastRefusedLink();
// The next refused link not yet taken, in the form above: each link once
// (the latest 1024 remembered), at most 64 waiting; a link met while 64
// wait is not remembered, and is queued when met again. False when none
// waits.
bool takeRefusedLink(std::string* text);

// Tests only. useOneStepResolve: false walks every path element by element,
// as on a kernel without the one-step lookup; true asks the kernel.
// probeOneStepResolveAgain: the next walk asks the kernel again.
// setRootOpenHook: called with a root's text before a walk below it.
void useOneStepResolve(bool use);
bool usesOneStepResolve();
void probeOneStepResolveAgain();
void setRootOpenHook(void (*hook)(const char* rootText));
