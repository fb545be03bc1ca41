#include "shared/folderWalk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "shared/UniqueFd.h"

namespace {

// Folders on the way are only passed through: search permission is all
// they need, as for the kernel's own lookup. The folder a caller gets back is
// opened for reading (to list it or set its mode), or for passing only when
// its user may search it but not read it.
constexpr int kPassFlags = O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
constexpr int kReadFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
constexpr int kMaxLinkExpansions = 40;    // as the kernel's own bound
constexpr std::size_t kMaxRoots = 64;
constexpr std::size_t kMaxToldLinks = 1024;  // links said once; the oldest forgotten past this
constexpr std::size_t kMaxWaitingLinks = 64;

// Yields the elements of a path text, skipping empty and "." elements.
class Elements {
 public:
  explicit Elements(const char* text) : _at(text) {}
  bool next(const char** start, std::size_t* length) {
    for (;;) {
      while (*_at == '/') ++_at;
      if (*_at == '\0') return false;
      const char* begin = _at;
      while (*_at != '\0' && *_at != '/') ++_at;
      const std::size_t n = static_cast<std::size_t>(_at - begin);
      if (n == 1 && begin[0] == '.') continue;
      *start = begin;
      *length = n;
      return true;
    }
  }
  const char* position() const { return _at; }

 private:
  const char* _at;
};

struct Root {
  std::string text;                   // as registered, for the root hook
  bool absolute = false;
  std::vector<std::string> elements;  // without "" and "."
};

// Held only to read or change the list: never across a file-system call.
std::mutex rootsMutex;
std::vector<Root> roots;

// Whether the kernel resolves a path in one step refusing every link: asked
// once, at the first walk.
enum Resolve { kUnknown, kOneStep, kElementWalk };
std::atomic<int> resolveMode{kUnknown};

// The operator's account, whose links are followed beside root's and the
// hub's own; -1 for none.
std::atomic<long> operatorUidValue{-1};

std::atomic<void (*)(const char*)> rootOpenHook{nullptr};
std::mutex toldMutex;  // guards toldLinks, toldOrder and waitingLinks
std::unordered_set<std::string> toldLinks;
std::deque<std::string> toldOrder;  // toldLinks oldest first, to forget the oldest
std::deque<std::string> waitingLinks;

thread_local std::string refusedLink;  // the latest walk's refused link, "" for none

long openat2Call(int dirFd, const char* path, int flags, mode_t mode) {
  open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return syscall(SYS_openat2, dirFd, path, &how, sizeof how);
}

bool oneStepAvailable() {
  int mode = resolveMode.load(std::memory_order_relaxed);
  if (mode != kUnknown) return mode == kOneStep;
  // A filter that refuses the call for "/" itself refuses it for every path.
  const long fd = openat2Call(AT_FDCWD, "/", kPassFlags, 0);
  if (fd >= 0) close(static_cast<int>(fd));
  mode = fd >= 0 || (errno != ENOSYS && errno != EPERM) ? kOneStep : kElementWalk;
  resolveMode.store(mode, std::memory_order_relaxed);
  return mode == kOneStep;
}

// EAGAIN is an answer, not retried: without RESOLVE_CACHED or a ".." under
// RESOLVE_BENEATH the lookup never asks for a retry, so it comes from a
// lease on the file, which its holder may keep for many seconds.
int openat2Refusing(int dirFd, const char* path, int flags, mode_t mode) {
  if (!oneStepAvailable()) {
    errno = ENOSYS;
    return -1;
  }
  for (;;) {
    const long fd = openat2Call(dirFd, path, flags, mode);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR) continue;
    // Only a missing call means there is no one-step lookup; EPERM or
    // EACCES is this lookup's own answer.
    if (errno == ENOSYS) resolveMode.store(kElementWalk, std::memory_order_relaxed);
    return -1;
  }
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// A name is remembered as said only once it is queued: one dropped while
// the queue is full is queued when it is met again.
void queueRefused(const std::string& text) {
  std::lock_guard<std::mutex> lock(toldMutex);
  if (toldLinks.count(text) != 0 || waitingLinks.size() >= kMaxWaitingLinks) return;
  if (toldOrder.size() >= kMaxToldLinks) {
    toldLinks.erase(toldOrder.front());
    toldOrder.pop_front();
  }
  toldLinks.insert(text);
  toldOrder.push_back(text);
  waitingLinks.push_back(text);
}

// Where the elements of root lead into path: the text after them, or null
// when path does not lie below root.
const char* belowRoot(const char* path, const Root& root) {
  if ((path[0] == '/') != root.absolute) return nullptr;
  Elements elements(path);
  for (const std::string& wanted : root.elements) {
    const char* start;
    std::size_t length;
    if (!elements.next(&start, &length) || length != wanted.size() ||
        std::memcmp(start, wanted.data(), length) != 0) {
      return nullptr;
    }
  }
  return elements.position();
}

// Starts a walk: clears the thread's refused link and, for a path below a
// root, calls the root hook with the longest such root's text (where a
// mount that does not answer would hold).
void beginWalk(const char* path) {
  refusedLink.clear();
  void (*hook)(const char*) = rootOpenHook.load();
  if (hook == nullptr) return;
  std::string rootText;
  {
    std::lock_guard<std::mutex> lock(rootsMutex);
    std::size_t bestDepth = 0;
    bool found = false;
    for (const Root& root : roots) {
      if (belowRoot(path, root) == nullptr || (found && root.elements.size() <= bestDepth)) continue;
      found = true;
      bestDepth = root.elements.size();
      rootText = root.text;
    }
    if (!found) return;
  }
  hook(rootText.c_str());
}

// Whether errno after a one-step lookup asks for the element walk: a link
// on the way (which the rule may follow), a folder to make, a folder that
// may be searched but not read, or no one-step lookup.
bool needsElementWalk(int err, bool create, bool folder) {
  return err == ENOSYS || err == ELOOP || err == ENOTDIR || (err == ENOENT && create) ||
         (err == EACCES && folder);
}

// A folder to hand to a caller, opened below folderFd: for reading when its
// user may read it, else for passing only.
int openReadableFolder(int folderFd, const char* name) {
  const int fd = openat(folderFd, name, kReadFlags);
  if (fd >= 0 || errno != EACCES) return fd;
  return openat(folderFd, name, kPassFlags);
}

// Opens one element below folderFd as a folder to pass through, making it
// when missing and create is set. *made tells whether this call made it.
int openElement(int folderFd, const char* name, bool create, bool* made) {
  *made = false;
  int fd = openat(folderFd, name, kPassFlags);
  if (fd >= 0 || errno != ENOENT || !create) return fd;
  if (mkdirat(folderFd, name, 0777) == 0) {
    *made = true;
  } else if (errno != EEXIST) {
    return -1;
  }
  if (!*made) return openat(folderFd, name, kPassFlags);
  // Whatever the umask: other programs write into the hub's folders. Set
  // through the descriptor, so a swap since mkdirat changes nothing else;
  // a mode cannot be set through a descriptor opened for passing only.
  fd = openReadableFolder(folderFd, name);
  if (fd < 0) {
    *made = false;
    return -1;
  }
  fchmod(fd, 0777);
  return fd;
}

enum class LinkVerdict { kNoLink, kFollowed, kRefused };

// Judges the entry name in folderFd as a link: followed when it belongs to
// root, to this process's user or to the operator; its target in *target
// then. The link is opened itself, so what is judged is what is read.
LinkVerdict judgeLink(int folderFd, const std::string& name, const std::string& shown,
                      std::string* target) {
  UniqueFd link(openat(folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat linkStat;
  if (!link.isOpen() || fstat(link.get(), &linkStat) != 0 || !S_ISLNK(linkStat.st_mode)) {
    return LinkVerdict::kNoLink;
  }
  const uid_t owner = linkStat.st_uid;
  if (!isTrustedOwner(owner)) {
    char text[PATH_MAX + 64];
    std::snprintf(text, sizeof text, "%s: a link of uid %lu, not followed", joined(shown, name).c_str(),
                  static_cast<unsigned long>(owner));
    refusedLink = text;
    queueRefused(refusedLink);
    return LinkVerdict::kRefused;
  }
  char buffer[PATH_MAX];
  const ssize_t n = readlinkat(link.get(), "", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return LinkVerdict::kNoLink;
  target->assign(buffer, static_cast<std::size_t>(n));
  return LinkVerdict::kFollowed;
}

// What the element walk opens at the end of the path.
struct Want {
  bool folder = true;       // a folder as openReadableFolder gives; else openat with flags
  bool create = false;      // missing folders are made
  int flags = 0;
  mode_t mode = 0;
  bool* madeLast = nullptr;
};

// Walks path element by element from the working folder (from "/" when
// absolute), following each link the rule allows, at most 40 of them. No
// folder is made among the elements a link's target names: a target still
// missing (a disk not yet mounted) fails with ENOENT until it is there.
int walkElements(const char* path, const Want& want) {
  std::string todo(path);
  const bool absolute = !todo.empty() && todo[0] == '/';
  std::string shown = absolute ? "/" : "";
  // The folder reached so far, owned.
  UniqueFd current(open(absolute ? "/" : ".", kPassFlags));
  if (!current.isOpen()) return -1;
  std::size_t at = 0;
  std::size_t targetEnd = 0;  // todo before this came from links' targets
  int expansions = 0;
  bool made = false;
  for (;;) {
    while (at < todo.size() && todo[at] == '/') ++at;
    if (at >= todo.size()) {
      // The path ends at the folder reached ("x/", "." or "/").
      if (want.folder) {
        if (want.madeLast != nullptr) *want.madeLast = made;
        return made ? current.release() : openReadableFolder(current.get(), ".");
      }
      return openat(current.get(), ".", want.flags, want.mode);
    }
    std::size_t end = todo.find('/', at);
    if (end == std::string::npos) end = todo.size();
    const std::string name = todo.substr(at, end - at);
    std::size_t after = end;
    while (after < todo.size() && todo[after] == '/') ++after;
    const bool last = after >= todo.size();
    const bool mayMake = want.create && at >= targetEnd;
    at = end;
    if (name == ".") continue;
    // A trailing '/' names a folder, as the kernel reads it.
    const bool asFolder = !last || want.folder || end < todo.size();
    made = false;
    const int fd = asFolder ? openElement(current.get(), name.c_str(), mayMake, &made)
                            : openat(current.get(), name.c_str(), want.flags | O_NOFOLLOW, want.mode);
    if (fd >= 0) {
      if (!asFolder) return fd;
      current = UniqueFd(fd);
      shown = joined(shown, name);
      continue;
    }
    const int err = errno;
    if (err != ELOOP && err != ENOTDIR) return -1;
    std::string target;
    const LinkVerdict verdict = judgeLink(current.get(), name, shown, &target);
    if (verdict == LinkVerdict::kNoLink) {
      errno = err;
      return -1;
    }
    if (verdict == LinkVerdict::kRefused || ++expansions > kMaxLinkExpansions) {
      errno = ELOOP;
      return -1;
    }
    targetEnd = target.size() + (targetEnd > end ? targetEnd - end : 0);
    todo = target + todo.substr(end);
    at = 0;
    if (!target.empty() && target[0] == '/') {
      current = UniqueFd(open("/", kPassFlags));
      if (!current.isOpen()) return -1;
      shown = "/";
    }
  }
}

}  // namespace

bool addFollowedRoot(const char* path) {
  if (path == nullptr || path[0] == '\0') return true;
  Root root;
  root.text = path;
  root.absolute = path[0] == '/';
  Elements elements(path);
  const char* start;
  std::size_t length;
  while (elements.next(&start, &length)) root.elements.emplace_back(start, length);
  // The working folder is where every relative path starts anyway.
  if (!root.absolute && root.elements.empty()) return true;
  std::lock_guard<std::mutex> lock(rootsMutex);
  for (const Root& known : roots) {
    if (known.absolute == root.absolute && known.elements == root.elements) return true;
  }
  if (roots.size() >= kMaxRoots) return false;
  roots.push_back(std::move(root));
  return true;
}

void clearFollowedRoots() {
  std::lock_guard<std::mutex> lock(rootsMutex);
  roots.clear();
}

int followedRootCount() {
  std::lock_guard<std::mutex> lock(rootsMutex);
  return static_cast<int>(roots.size());
}

int openFolder(const char* path, bool create, bool* madeLast) {
  if (madeLast != nullptr) *madeLast = false;
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  beginWalk(path);
  const int fd = openat2Refusing(AT_FDCWD, path, kReadFlags, 0);
  if (fd >= 0 || !needsElementWalk(errno, create, true)) return fd;
  Want want;
  want.create = create;
  want.madeLast = madeLast;
  return walkElements(path, want);
}

int openHoldingFolder(const char* path, bool create, const char** lastName) {
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  const char* slash = std::strrchr(path, '/');
  if (lastName != nullptr) *lastName = slash != nullptr ? slash + 1 : path;
  if (slash == nullptr) return openFolder(".", create);
  if (slash == path) return openFolder("/", create);
  const std::string folder(path, static_cast<std::size_t>(slash - path));
  return openFolder(folder.c_str(), create);
}

int openWalked(const char* path, int flags, mode_t mode) {
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  flags |= O_NOFOLLOW | O_CLOEXEC;
  beginWalk(path);
  const int fd = openat2Refusing(AT_FDCWD, path, flags, mode);
  if (fd >= 0 || !needsElementWalk(errno, false, false)) return fd;
  Want want;
  want.folder = false;
  want.flags = flags;
  want.mode = mode;
  return walkElements(path, want);
}

bool statWalked(const char* path, struct stat* st) {
  const int fd = openWalked(path, O_PATH, 0);
  if (fd < 0) return false;
  const bool ok = fstat(fd, st) == 0;
  close(fd);
  return ok;
}

bool followedFilePath(const char* path, char* out, std::size_t size) {
  if (path == nullptr || out == nullptr || size == 0) {
    errno = EINVAL;
    return false;
  }
  std::string text(path);
  for (int i = 0; i <= kMaxLinkExpansions; ++i) {
    const char* name = nullptr;
    UniqueFd folder(openHoldingFolder(text.c_str(), false, &name));
    std::string target;
    LinkVerdict verdict = LinkVerdict::kNoLink;
    if (folder.isOpen() && name[0] != '\0') {
      const std::string holder(text, 0, static_cast<std::size_t>(name - text.c_str()));
      verdict = judgeLink(folder.get(), name, holder, &target);
    }
    if (verdict == LinkVerdict::kRefused) {
      errno = ELOOP;
      return false;
    }
    if (verdict == LinkVerdict::kNoLink) {
      if (text.size() >= size) {
        errno = ENAMETOOLONG;
        return false;
      }
      std::memcpy(out, text.c_str(), text.size() + 1);
      return true;
    }
    // A relative target lies beside the link.
    if (target[0] != '/') target = std::string(text, 0, static_cast<std::size_t>(name - text.c_str())) + target;
    text = target;
  }
  errno = ELOOP;
  return false;
}

const char* lastRefusedLink() { return refusedLink.c_str(); }

bool takeRefusedLink(std::string* text) {
  std::lock_guard<std::mutex> lock(toldMutex);
  if (waitingLinks.empty()) return false;
  *text = std::move(waitingLinks.front());
  waitingLinks.pop_front();
  return true;
}

bool rememberOperator() {
  struct stat st;
  if (stat(".", &st) != 0) return false;
  operatorUidValue.store(static_cast<long>(st.st_uid));
  return true;
}

long operatorUid() { return operatorUidValue.load(); }

void setOperatorUid(long uid) { operatorUidValue.store(uid); }

bool isTrustedOwner(uid_t uid) {
  return uid == 0 || uid == geteuid() || static_cast<long>(uid) == operatorUidValue.load();
}

void useOneStepResolve(bool use) {
  resolveMode.store(use ? kOneStep : kElementWalk, std::memory_order_relaxed);
}

bool usesOneStepResolve() { return oneStepAvailable(); }

void probeOneStepResolveAgain() { resolveMode.store(kUnknown, std::memory_order_relaxed); }

void setRootOpenHook(void (*hook)(const char* rootText)) { rootOpenHook.store(hook); }
