#include "link/Flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "link/FlashPacket.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/dueTime.h"
#include "shared/fixedText.h"
#include "shared/milliseconds.h"

namespace {

constexpr int kCheckPauseMs = 1000;  // a missing or unfit image is looked for once a second

// Opens the folder of imagePath, itself never through a link; -1 when it
// is not a folder. The name of the image is pointed to by name.
int openImageFolder(const char* imagePath, const char** name) {
  const char* slash = std::strrchr(imagePath, '/');
  if (slash == nullptr || slash[1] == '\0') return -1;
  *name = slash + 1;
  const std::string folder = slash == imagePath ? std::string("/") : std::string(imagePath, slash);
  return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The status of the image: true only for a regular file that is not a link
// and does not lie in a linked folder (the upload folder is open to every
// user, who could point either at any file of the machine).
bool statImage(const char* imagePath, struct stat& st) {
  const char* name = nullptr;
  const int dir = openImageFolder(imagePath, &name);
  if (dir < 0) return false;
  const bool regular = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  close(dir);
  return regular;
}

// Opens the image for reading under the same rule, and gives its status.
// Non-blocking, so that nothing planted in its place can hold the open.
int openImage(const char* imagePath, struct stat& st) {
  const char* name = nullptr;
  const int dir = openImageFolder(imagePath, &name);
  if (dir < 0) return -1;
  const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(dir);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads the whole file behind fd, which holds size bytes as its status
// said; empty when it could not be read or changed size meanwhile.
std::string readImage(int fd, off_t size) {
  std::string data(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = read(fd, &data[got], data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string();
    got += static_cast<std::size_t>(n);
  }
  return data;
}

time_t newestChange(const struct stat& st) {
  time_t newest = st.st_atime > st.st_mtime ? st.st_atime : st.st_mtime;
  return st.st_ctime > newest ? st.st_ctime : newest;
}

}  // namespace

void Flash::setDirectory(const char* recorderId) {
  const char* dir = getUploadDir(recorderId);
  if (dir[0] == '\0' || !formatCut(_imagePath, sizeof _imagePath, "%sMorvath.bin", dir)) {
    _imagePath[0] = '\0';
  }
}

bool Flash::isPending() const {
  struct stat st {};
  return _enabled && (hasPackets() || (_imagePath[0] != '\0' && statImage(_imagePath, st)));
}

bool Flash::makePackets() {
  if (_imagePath[0] == '\0') return false;
  // The image is read only when it is large enough and old enough to have
  // been copied in completely.
  struct stat st {};
  const int fd = openImage(_imagePath, st);
  if (fd < 0) return false;
  std::string image;
  if (st.st_size >= kMinImageBytes && clockNowSeconds() - newestChange(st) >= kMinImageAge) {
    image = readImage(fd, st.st_size);
  }
  close(fd);
  const long size = static_cast<long>(image.size());
  if (size < kMinImageBytes) return false;
  Log::logf(_log, "Flash makePackets len=%d", static_cast<int>(size));
  clear();
  addText("sampling 0");
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  for (long index = 0; index * FlashPacket::kChunkSize < size; ++index) {
    auto pkt = std::make_unique<FlashPacket>();
    pkt->make(bytes, size, FlashPacket::kChunkSize, static_cast<int>(index));
    add(std::move(pkt));
  }
  addText("flash_check");
  addText("sleep 10");
  addText("sampling 1");
  addText("sleep 5");
  addText("reboot");
  markSent(_imagePath);
  return true;
}

std::unique_ptr<MorvathPacket> Flash::nextPacket(uint8_t seq) {
  const int64_t now = nowMillis();
  if (_packets.empty()) {
    if (!isDueNow(now, _nextCheckMs, kCheckPauseMs)) return nullptr;
    makePackets();
    if (_packets.empty()) {
      _nextCheckMs = now + kCheckPauseMs;
      return nullptr;
    }
  }
  if (_responded) {
    Log::logf(_log, "RESPONDED");
  } else if (!isDueNow(now, _lastSendMs + _intervalMs, kCheckPauseMs + _intervalMs)) {
    return nullptr;  // due further ahead than a second past the interval: the clock went back
  }
  std::unique_ptr<MorvathPacket> pkt = takeFirst();
  pkt->seq = seq;
  _lastSeq = seq;
  _acknowledged = false;
  _lastSendMs = now;
  _responded = false;
  return pkt;
}
