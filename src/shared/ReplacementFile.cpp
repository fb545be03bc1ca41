#include "shared/ReplacementFile.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "shared/Log.h"
#include "shared/printing.h"

ReplacementFile::ReplacementFile(const std::string& path, Log* log) : _path(path), _log(log) {}

ReplacementFile::~ReplacementFile() { discard(); }

bool ReplacementFile::open() {
  discard();
  const std::size_t slash = _path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : _path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? _path : _path.substr(slash + 1);
  std::string pattern = dir + "." + name + ".XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const int fd = mkstemp(buf.data());  // O_CREAT | O_EXCL: a new file, never through a link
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
  struct stat st;
  if (ok && lstat(_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // Not the hub's own file: replaced by the new one, never written through.
    const char* what = S_ISLNK(st.st_mode) ? "a link" : "not a regular file";
    if (_log != nullptr) {
      Log::logf(_log, "ReplacementFile.commit(), %s was %s: replaced", _path.c_str(), what);
    } else {
      printMsg("ReplacementFile.commit(), %s was %s: replaced\n", _path.c_str(), what);
    }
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
