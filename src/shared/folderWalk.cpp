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
#include <vector>

#include "shared/UniqueFd.h"

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
constexpr int kMaxLinkExpansions = 40;    // as the kernel's own bound
constexpr std::size_t kMaxRoots = 64;
constexpr std::size_t kMaxToldLinks = 64;   // links queued once, then forgotten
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
  std::string text;                   // as registered; opened following links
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

std::atomic<void (*)(const char*)> rootOpenHook{nullptr};
std::mutex toldMutex;  // guards toldLinks and waitingLinks
std::vector<std::string> toldLinks;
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
  const long fd = openat2Call(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd >= 0) close(static_cast<int>(fd));
  mode = fd >= 0 || (errno != ENOSYS && errno != EPERM) ? kOneStep : kElementWalk;
  resolveMode.store(mode, std::memory_order_relaxed);
  return mode == kOneStep;
}

int openat2Refusing(int dirFd, const char* path, int flags, mode_t mode) {
  if (!oneStepAvailable()) {
    errno = ENOSYS;
    return -1;
  }
  for (;;) {
    const long fd = openat2Call(dirFd, path, flags, mode);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the lookup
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

void queueRefused(const std::string& text) {
  std::lock_guard<std::mutex> lock(toldMutex);
  if (std::find(toldLinks.begin(), toldLinks.end(), text) != toldLinks.end()) return;
  if (toldLinks.size() >= kMaxToldLinks) toldLinks.clear();
  toldLinks.push_back(text);
  if (waitingLinks.size() < kMaxWaitingLinks) waitingLinks.push_back(text);
}

// Where a walk starts: a root's descriptor (or the working folder, or "/"),
// and the rest of the path below it.
struct Start {
  UniqueFd root;
  int fd = AT_FDCWD;          // AT_FDCWD with an absolute rest: from "/"
  const char* rest = "";
  std::string shown;          // the path's text before rest, for naming a link
  bool madeRoot = false;
};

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

// Makes the missing folders of a root's own text, following links there:
// the operator named it. Each new folder gets mode 0777 through its descriptor.
void makeRootByName(const std::string& text) {
  std::string prefix;
  prefix.reserve(text.size());
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '/') continue;
    prefix.assign(text, 0, i);
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (mkdir(prefix.c_str(), 0777) != 0) continue;
    const int fd = open(prefix.c_str(), kFolderFlags);
    if (fd >= 0) {
      fchmod(fd, 0777);
      close(fd);
    }
  }
}

int openRootByName(const std::string& text) {
  return open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
}

// Whether errno after a one-step lookup asks for the element walk: a link
// on the way (which the owner rule may follow), or no one-step lookup.
bool needsElementWalk(int err, bool create) {
  return err == ENOSYS || err == ELOOP || err == ENOTDIR || (err == ENOENT && create);
}

constexpr int kNoAnswer = -2;

// The start of a walk of path: the longest registered root it lies below,
// opened by its text. Below a root, the whole path is first tried in one
// step refusing every link (flags, mode): with no link anywhere on it, the
// usual case, that is the answer, in *answer (a descriptor, or -1 with
// errno), and the root is not opened. False with errno when the root
// cannot be opened.
bool findStart(const char* path, bool create, int flags, mode_t mode, Start* start, int* answer) {
  *answer = kNoAnswer;
  refusedLink.clear();
  std::string rootText;
  const char* rest = nullptr;
  {
    std::lock_guard<std::mutex> lock(rootsMutex);
    std::size_t bestDepth = 0;
    for (const Root& root : roots) {
      const char* below = belowRoot(path, root);
      if (below == nullptr || (rest != nullptr && root.elements.size() <= bestDepth)) continue;
      rest = below;
      bestDepth = root.elements.size();
      rootText = root.text;
    }
  }
  if (rest == nullptr) {
    start->fd = AT_FDCWD;
    start->rest = path;
    return true;
  }
  // The root's lookup, where a mount that does not answer would hold.
  if (void (*hook)(const char*) = rootOpenHook.load()) hook(rootText.c_str());
  const char* below = rest;
  while (*below == '/') ++below;
  // The root itself is what its text leads to, link or not: opened below.
  if (*below != '\0') {
    const int quick = openat2Refusing(AT_FDCWD, path, flags, mode);
    if (quick >= 0 || !needsElementWalk(errno, create)) {
      *answer = quick;
      return true;
    }
  }
  int fd = openRootByName(rootText);
  if (fd < 0 && errno == ENOENT && create) {
    makeRootByName(rootText);
    fd = openRootByName(rootText);
    start->madeRoot = fd >= 0;
  }
  if (fd < 0) return false;
  start->root = UniqueFd(fd);
  start->fd = fd;
  start->shown.assign(path, static_cast<std::size_t>(rest - path));
  while (*rest == '/') ++rest;
  start->rest = rest;
  return true;
}

// Opens one element below folderFd as a folder, making it when missing and
// create is set. *made tells whether this call made it.
int openElement(int folderFd, const char* name, bool create, bool* made) {
  *made = false;
  int fd = openat(folderFd, name, kFolderFlags);
  if (fd >= 0 || errno != ENOENT || !create) return fd;
  if (mkdirat(folderFd, name, 0777) == 0) {
    *made = true;
  } else if (errno != EEXIST) {
    return -1;
  }
  fd = openat(folderFd, name, kFolderFlags);
  if (fd < 0) {
    *made = false;
    return -1;
  }
  // Whatever the umask: other programs write into the hub's folders. Set
  // through the descriptor, so a swap since mkdirat changes nothing else.
  if (*made) fchmod(fd, 0777);
  return fd;
}

enum class LinkVerdict { kNoLink, kFollowed, kRefused };

// Judges the entry name in folderFd as a link: followed when it belongs to
// root, to this process's user, or to the folder's owner; its target in
// *target then. The link is opened itself, so what is judged is what is read.
LinkVerdict judgeLink(int folderFd, const std::string& name, const std::string& shown,
                      std::string* target) {
  UniqueFd link(openat(folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat linkStat;
  struct stat folderStat;
  if (!link.isOpen() || fstat(link.get(), &linkStat) != 0 || !S_ISLNK(linkStat.st_mode)) {
    return LinkVerdict::kNoLink;
  }
  const uid_t owner = linkStat.st_uid;
  if (owner != 0 && owner != geteuid() &&
      (fstat(folderFd, &folderStat) != 0 || owner != folderStat.st_uid)) {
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
  bool folder = true;       // an O_DIRECTORY descriptor; else openat with flags
  bool create = false;      // missing folders are made
  int flags = 0;
  mode_t mode = 0;
  bool* madeLast = nullptr;
};

// Walks rest below startFd element by element (rest absolute: from "/"),
// following each link the owner rule allows, at most 40 of them.
int walkElements(int startFd, const std::string& shownStart, const char* rest, const Want& want) {
  std::string todo(rest);
  std::string shown = shownStart;
  const bool absolute = !todo.empty() && todo[0] == '/';
  if (absolute) shown = "/";
  // The folder reached so far, owned; startFd itself is the caller's.
  UniqueFd current(openat(startFd, absolute ? "/" : ".", kFolderFlags));
  if (!current.isOpen()) return -1;
  std::size_t at = 0;
  int expansions = 0;
  bool made = false;
  for (;;) {
    while (at < todo.size() && todo[at] == '/') ++at;
    if (at >= todo.size()) {
      // The path ends at the folder reached ("x/", "." or a root).
      if (want.folder) {
        if (want.madeLast != nullptr) *want.madeLast = made;
        return current.release();
      }
      return openat(current.get(), ".", want.flags, want.mode);
    }
    std::size_t end = todo.find('/', at);
    if (end == std::string::npos) end = todo.size();
    const std::string name = todo.substr(at, end - at);
    std::size_t after = end;
    while (after < todo.size() && todo[after] == '/') ++after;
    const bool last = after >= todo.size();
    at = end;
    if (name == ".") continue;
    // A trailing '/' names a folder, as the kernel reads it.
    const bool asFolder = !last || want.folder || end < todo.size();
    made = false;
    const int fd = asFolder ? openElement(current.get(), name.c_str(), want.create, &made)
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
    todo = target + todo.substr(end);
    at = 0;
    if (!target.empty() && target[0] == '/') {
      current = UniqueFd(open("/", kFolderFlags));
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
  Start start;
  int answer = kNoAnswer;
  if (!findStart(path, create, kFolderFlags, 0, &start, &answer)) return -1;
  if (answer != kNoAnswer) return answer;
  if (start.rest[0] == '\0' && madeLast != nullptr) *madeLast = start.madeRoot;
  const int fd = openat2Refusing(start.fd, start.rest[0] != '\0' ? start.rest : ".", kFolderFlags, 0);
  if (fd >= 0 || !needsElementWalk(errno, create)) return fd;
  Want want;
  want.create = create;
  want.madeLast = madeLast;
  return walkElements(start.fd, start.shown, start.rest, want);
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
  Start start;
  int answer = kNoAnswer;
  if (!findStart(path, false, flags, mode, &start, &answer)) return -1;
  if (answer != kNoAnswer) return answer;
  const int fd = openat2Refusing(start.fd, start.rest[0] != '\0' ? start.rest : ".", flags, mode);
  if (fd >= 0 || !needsElementWalk(errno, false)) return fd;
  Want want;
  want.folder = false;
  want.flags = flags;
  want.mode = mode;
  return walkElements(start.fd, start.shown, start.rest, want);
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

void useOneStepResolve(bool use) {
  resolveMode.store(use ? kOneStep : kElementWalk, std::memory_order_relaxed);
}

bool usesOneStepResolve() { return oneStepAvailable(); }

void setRootOpenHook(void (*hook)(const char* rootText)) { rootOpenHook.store(hook); }
