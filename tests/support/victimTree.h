#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/TempDir.h"

// A tree that is not the hub's: 0600 files with known texts and a 0700
// subfolder, old enough for every purge. A link to it planted in the hub's
// folders must leave it exactly as it was: same entries, bytes and modes,
// nothing new inside.
class VictimTree {
 public:
  explicit VictimTree(const std::string& root) : _root(root) {
    mkdir(_root.c_str(), 0700);
    mkdir((_root + "/inner").c_str(), 0700);
    put("precious.txt", "keep me\n");
    put("data.ms", std::string(512, 'x'));
    put("settings.ss", "\"a\"=\"b\"\n");
    put("request.x.01000abc", "86-/x\n");
    put("inner/deep.txt", "deep\n");
    put("inner/.hidden", "hidden\n");
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const auto& entry : snapshot()) {
      utimensat(AT_FDCWD, (_root + "/" + entry.first).c_str(), old, AT_SYMLINK_NOFOLLOW);
    }
    utimensat(AT_FDCWD, _root.c_str(), old, 0);
    _before = snapshot();
  }

  const std::string& root() const { return _root; }

  // Every entry below root: "f <mode> <bytes>" for a file, "d <mode>" for a
  // folder, "l <target>" for a link, "o <mode>" for anything else.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> entries;
    collect("", entries);
    return entries;
  }

  void expectUnchanged(const std::string& why = "") const {
    EXPECT_EQ(_before, snapshot()) << "the tree behind the link changed " << why;
    struct stat st {};
    EXPECT_EQ(0, lstat(_root.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777) << _root << " " << why;
  }

 private:
  void put(const std::string& name, const std::string& text) {
    writeWholeFile(_root + "/" + name, text);
    chmod((_root + "/" + name).c_str(), 0600);
  }

  void collect(const std::string& below, std::map<std::string, std::string>& entries) const {
    const std::string folder = _root + "/" + below;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    while (const dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string rel = below + name;
      const std::string path = _root + "/" + rel;
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) continue;
      const std::string mode = std::to_string(st.st_mode & 07777);
      if (S_ISREG(st.st_mode)) {
        entries[rel] = "f " + mode + " " + readWholeFile(path);
      } else if (S_ISDIR(st.st_mode)) {
        entries[rel] = "d " + mode;
        collect(rel + "/", entries);
      } else if (S_ISLNK(st.st_mode)) {
        char target[512];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        entries[rel] = "l " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      } else {
        entries[rel] = "o " + mode;
      }
    }
    closedir(dir);
  }

  std::string _root;
  std::map<std::string, std::string> _before;
};
