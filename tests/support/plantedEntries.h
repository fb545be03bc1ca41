#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"
#include "support/files.h"

// What another local user may leave at a name the hub is about to use, in
// one of the hub's folders that every user may write to.
enum class Plant { kLinkToFile, kDanglingLink, kFifo, kFolder };

struct PlantRow {
  Plant kind;
  const char* why;
};

// Every kind, for a table of cases over one writer or reader.
inline constexpr PlantRow kPlantRows[] = {
    {Plant::kLinkToFile, "a link to another file"},
    {Plant::kDanglingLink, "a link to nothing"},
    {Plant::kFifo, "a FIFO"},
    {Plant::kFolder, "a folder"},
};

// One planted entry at path, its link target in a folder of its own beside
// it ("outside/"): a 0600 file with a known text, which must keep both.
class PlantedEntry {
 public:
  static constexpr const char* kTargetText = "not the hub's\n";

  PlantedEntry(const TempDir& tmp, Plant kind, const std::string& path)
      : _kind(kind), _path(path), _target(tmp.file("outside/target")),
        _missing(tmp.file("outside/missing")) {
    if (!pathExists(tmp.file("outside"))) makeFolder(tmp.file("outside"));
    if (!pathExists(_target)) {
      writeWholeFile(_target, kTargetText);
      chmod(_target.c_str(), 0600);
    }
    switch (kind) {
      case Plant::kLinkToFile:
        makeLink(_target, path);
        break;
      case Plant::kDanglingLink:
        makeLink(_missing, path);
        break;
      case Plant::kFifo:
        EXPECT_EQ(0, mkfifo(path.c_str(), 0666)) << path;
        break;
      case Plant::kFolder:
        makeFolder(path);
        break;
    }
  }
  PlantedEntry(const PlantedEntry&) = delete;
  PlantedEntry& operator=(const PlantedEntry&) = delete;

  const std::string& path() const { return _path; }

  // What the link led to is as it was: the target's text and mode, and no
  // file where the dangling link pointed.
  void expectTargetUntouched() const {
    EXPECT_EQ(kTargetText, readWholeFile(_target));
    EXPECT_EQ(0600u, modeOf(_target));
    EXPECT_FALSE(entryExists(_missing)) << "a file was made through the dangling link";
  }

  // The planted entry itself is still there, of its kind, and its target untouched.
  void expectLeftAlone() const {
    expectTargetUntouched();
    struct stat st {};
    ASSERT_EQ(0, lstat(_path.c_str(), &st)) << _path;
    switch (_kind) {
      case Plant::kLinkToFile:
      case Plant::kDanglingLink:
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        break;
      case Plant::kFifo:
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        break;
      case Plant::kFolder:
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        break;
    }
  }

 private:
  Plant _kind;
  std::string _path;
  std::string _target;
  std::string _missing;
};

// Runs action on a thread of its own and fails the test when it has not
// returned within seconds: a FIFO that held it is then opened from both
// ends, so the stuck open returns and the test ends instead of hanging.
inline bool returnsWithin(const std::function<void()>& action, const std::string& fifoPath,
                          double seconds = 10) {
  std::packaged_task<void()> task(action);
  std::future<void> done = task.get_future();
  std::thread worker(std::move(task));
  const bool inTime =
      done.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
  if (!inTime) {
    ADD_FAILURE() << "still waiting on " << fifoPath << " after " << seconds << " s";
    const int fd = open(fifoPath.c_str(), O_RDWR | O_NONBLOCK);
    if (fd >= 0) {
      // A reader stuck in open() gets past it; one stuck in read() sees the end.
      done.wait_for(std::chrono::seconds(1));
      close(fd);
    }
  }
  worker.join();
  return inTime;
}

// How many of lines mention text.
template <typename Lines>
int linesMentioning(const Lines& lines, const std::string& text) {
  int n = 0;
  for (const auto& line : lines) {
    if (std::string(line).find(text) != std::string::npos) ++n;
  }
  return n;
}

// The lines of a console capture.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}
