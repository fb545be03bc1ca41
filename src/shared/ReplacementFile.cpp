#include "shared/ReplacementFile.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

ReplacementFile::ReplacementFile(const std::string& path) : _path(path) {}

ReplacementFile::~ReplacementFile() { discard(); }

bool ReplacementFile::open() {
  discard();
  // A target that is a symbolic link is replaced where the link points, so
  // it stays a link and what it names gets the new text.
  struct stat st;
  if (lstat(_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = realpath(_path.c_str(), nullptr);
    if (resolved != nullptr) {
      _path.assign(resolved);
      std::free(resolved);
    }
  }
  const std::size_t slash = _path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : _path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? _path : _path.substr(slash + 1);
  std::string pattern = dir + "." + name + ".XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const int fd = mkstemp(buf.data());
  if (fd < 0) return false;
  _tempPath.assign(buf.data());
  // mkstemp creates 0600; files of the hub are readable by every program.
  if (fchmod(fd, 0666) != 0 || (_file = fdopen(fd, "wb")) == nullptr) {
    const int saved = errno;
    ::close(fd);
    unlink(_tempPath.c_str());
    _tempPath.clear();
    errno = saved;
    return false;
  }
  return true;
}

bool ReplacementFile::commit() {
  if (_file == nullptr) {
    errno = EBADF;
    return false;
  }
  bool ok = std::fflush(_file) == 0 && std::ferror(_file) == 0;
  int saved = ok ? 0 : errno;
  const bool closed = std::fclose(_file) == 0;  // close even after a failed write
  _file = nullptr;
  if (ok && !closed) {
    ok = false;
    saved = errno;
  }
  if (ok && std::rename(_tempPath.c_str(), _path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(_tempPath.c_str());
    _tempPath.clear();
    errno = saved != 0 ? saved : EIO;
    return false;
  }
  _tempPath.clear();
  return true;
}

void ReplacementFile::discard() {
  if (_file != nullptr) {
    std::fclose(_file);
    _file = nullptr;
  }
  if (!_tempPath.empty()) {
    unlink(_tempPath.c_str());
    _tempPath.clear();
  }
}
