#include "shared/folderWalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/UniqueFd.h"

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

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
  std::string text;                     // as registered; opened following links
  bool absolute = false;
  std::vector<std::string> elements;    // without "" and "."
  std::shared_ptr<UniqueFd> fd;         // opened on first use; replaced when it went stale
};

std::mutex rootsMutex;
std::vector<Root> roots;  // registered before the threads start

// Whether the kernel resolves a path in one step refusing every link; when
// not, the walk goes element by element.
std::atomic<bool> oneStepResolve{true};

int openat2Refusing(int dirFd, const char* path, int flags, mode_t mode) {
  if (!oneStepResolve.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (;;) {
    const long fd = syscall(SYS_openat2, dirFd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the lookup
    if (errno == ENOSYS || errno == EPERM) {
      // No such call here (or a filter forbids it): walk element by element.
      oneStepResolve.store(false, std::memory_order_relaxed);
      errno = ENOSYS;
    }
    return -1;
  }
}

// Where a walk starts: a root's descriptor (or the working folder, or "/"),
// and the rest of the path below it.
struct Start {
  std::shared_ptr<UniqueFd> holder;  // keeps a root's descriptor open while in use
  int fd = AT_FDCWD;                 // AT_FDCWD with an absolute rest: from "/"
  const char* rest = "";
  int rootIndex = -1;                // the root matched, -1 for none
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

std::shared_ptr<UniqueFd> openRoot(const std::string& text, bool create) {
  int fd = open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT && create) {
    makeRootByName(text);
    fd = open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) return nullptr;
  return std::make_shared<UniqueFd>(fd);
}

// The start of a walk of path: the longest registered root it lies below.
// False with errno when that root cannot be opened.
bool findStart(const char* path, bool create, Start* start) {
  std::lock_guard<std::mutex> lock(rootsMutex);
  int best = -1;
  std::size_t bestDepth = 0;
  const char* bestRest = nullptr;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const char* rest = belowRoot(path, roots[i]);
    if (rest == nullptr) continue;
    if (best < 0 || roots[i].elements.size() > bestDepth) {
      best = static_cast<int>(i);
      bestDepth = roots[i].elements.size();
      bestRest = rest;
    }
  }
  if (best < 0) {
    start->holder.reset();
    start->fd = AT_FDCWD;
    start->rest = path;
    start->rootIndex = -1;
    return true;
  }
  Root& root = roots[static_cast<std::size_t>(best)];
  if (root.fd == nullptr) root.fd = openRoot(root.text, create);
  if (root.fd == nullptr) return false;
  const std::shared_ptr<UniqueFd>& fd = root.fd;
  start->holder = fd;
  start->fd = fd->get();
  while (*bestRest == '/') ++bestRest;
  start->rest = bestRest;
  start->rootIndex = best;
  return true;
}

// A root's descriptor that no longer names what its text names (the folder
// was removed, or the operator moved it) is opened again. True when it was.
bool refreshRoot(Start* start, bool create) {
  if (start->rootIndex < 0) return false;
  std::lock_guard<std::mutex> lock(rootsMutex);
  if (static_cast<std::size_t>(start->rootIndex) >= roots.size()) return false;
  Root& root = roots[static_cast<std::size_t>(start->rootIndex)];
  struct stat named;
  struct stat held;
  if (root.fd != nullptr && stat(root.text.c_str(), &named) == 0 &&
      fstat(root.fd->get(), &held) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    return false;
  }
  std::shared_ptr<UniqueFd> fresh = openRoot(root.text, create);
  if (fresh == nullptr) return false;
  root.fd = fresh;
  start->holder = fresh;
  start->fd = fresh->get();
  return true;
}

// ENOTDIR for a link on the way becomes ELOOP, so that the reason names it.
void nameLinkError(int folderFd, const char* name) {
  if (errno != ENOTDIR) return;
  struct stat st;
  if (fstatat(folderFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
}

// Opens one element below folderFd as a folder, making it when missing and
// create is set. *made tells whether this call made it.
int openElement(int folderFd, const char* name, bool create, bool* made) {
  *made = false;
  int fd = openat(folderFd, name, kFolderFlags);
  if (fd >= 0 || errno != ENOENT || !create) {
    if (fd < 0) nameLinkError(folderFd, name);
    return fd;
  }
  if (mkdirat(folderFd, name, 0777) == 0) {
    *made = true;
  } else if (errno != EEXIST) {
    return -1;
  }
  fd = openat(folderFd, name, kFolderFlags);
  if (fd < 0) {
    nameLinkError(folderFd, name);
    *made = false;
    return -1;
  }
  // Whatever the umask: other programs write into the hub's folders. Set
  // through the descriptor, so a swap since mkdirat changes nothing else.
  if (*made) fchmod(fd, 0777);
  return fd;
}

// Walks rest below startFd element by element (rest absolute: from "/").
int walkElements(int startFd, const char* rest, std::size_t restLength, bool create,
                 bool* madeLast) {
  if (madeLast != nullptr) *madeLast = false;
  const std::string text(rest, restLength);
  const bool absolute = !text.empty() && text[0] == '/';
  // The folder reached so far, owned; startFd itself is the caller's.
  int current = openat(startFd, absolute ? "/" : ".", kFolderFlags);
  if (current < 0) return -1;
  Elements elements(text.c_str());
  const char* start;
  std::size_t length;
  bool made = false;
  while (elements.next(&start, &length)) {
    const std::string name(start, length);
    const int next = openElement(current, name.c_str(), create, &made);
    const int saved = errno;
    close(current);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    current = next;
  }
  if (madeLast != nullptr) *madeLast = made;
  return current;
}

}  // namespace

void addFollowedRoot(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  Root root;
  root.text = path;
  root.absolute = path[0] == '/';
  Elements elements(path);
  const char* start;
  std::size_t length;
  while (elements.next(&start, &length)) root.elements.emplace_back(start, length);
  // The working folder is where every relative path starts anyway.
  if (!root.absolute && root.elements.empty()) return;
  std::lock_guard<std::mutex> lock(rootsMutex);
  for (const Root& known : roots) {
    if (known.absolute == root.absolute && known.elements == root.elements) return;
  }
  roots.push_back(std::move(root));
}

void clearFollowedRoots() {
  std::lock_guard<std::mutex> lock(rootsMutex);
  roots.clear();
}

int addOwnLinkRoots(const char* baseFolder) {
  if (baseFolder == nullptr || baseFolder[0] == '\0') return 0;
  const int fd = openFolder(baseFolder, false);
  if (fd < 0) return 0;
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) {
    close(fd);
    return 0;
  }
  const std::size_t length = std::strlen(baseFolder);
  const std::string prefix =
      std::string(baseFolder) + (baseFolder[length - 1] == '/' ? "" : "/");
  int added = 0;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    struct stat link;
    struct stat target;
    if (fstatat(dirfd(folder), entry->d_name, &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode) || link.st_uid != geteuid()) {
      continue;
    }
    if (fstatat(dirfd(folder), entry->d_name, &target, 0) != 0 || !S_ISDIR(target.st_mode)) continue;
    addFollowedRoot((prefix + entry->d_name).c_str());
    ++added;
  }
  closedir(folder);
  return added;
}

int openFolder(const char* path, bool create, bool* madeLast) {
  if (madeLast != nullptr) *madeLast = false;
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  Start start;
  if (!findStart(path, create, &start)) return -1;
  // The root itself: its held descriptor may name a folder since removed.
  if (start.rest[0] == '\0') refreshRoot(&start, create);
  for (int round = 0; round < 2; ++round) {
    const char* rest = start.rest[0] != '\0' ? start.rest : ".";
    int fd = openat2Refusing(start.fd, rest, kFolderFlags, 0);
    // ENOTDIR also stands for a link at the last element: the element walk
    // tells the two apart.
    if (fd < 0 && (errno == ENOSYS || errno == ENOTDIR || (errno == ENOENT && create))) {
      fd = walkElements(start.fd, start.rest, std::strlen(start.rest), create, madeLast);
    }
    if (fd >= 0) return fd;
    if (errno != ENOENT || round > 0 || !refreshRoot(&start, create)) return -1;
  }
  return -1;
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
  if (!findStart(path, false, &start)) return -1;
  if (start.rest[0] == '\0') refreshRoot(&start, false);
  for (int round = 0; round < 2; ++round) {
    const char* rest = start.rest[0] != '\0' ? start.rest : ".";
    int fd = openat2Refusing(start.fd, rest, flags, mode);
    if (fd < 0 && errno == ENOSYS) {
      const char* slash = std::strrchr(rest, '/');
      if (slash == nullptr) {
        fd = openat(start.fd, rest, flags, mode);
      } else {
        UniqueFd folder(walkElements(start.fd, rest, static_cast<std::size_t>(slash - rest) +
                                                         (slash == rest ? 1 : 0),
                                     false, nullptr));
        if (folder.isOpen()) fd = openat(folder.get(), slash + 1, flags, mode);
      }
    }
    if (fd >= 0) return fd;
    if (errno != ENOENT || round > 0 || !refreshRoot(&start, false)) return -1;
  }
  return -1;
}

bool statWalked(const char* path, struct stat* st) {
  const int fd = openWalked(path, O_PATH, 0);
  if (fd < 0) return false;
  const bool ok = fstat(fd, st) == 0;
  close(fd);
  return ok;
}

void useOneStepResolve(bool use) { oneStepResolve.store(use, std::memory_order_relaxed); }
