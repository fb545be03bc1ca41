#include "TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qhtest.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  _path = pattern + "/";
}

TempDir::~TempDir() {
  if (std::getenv("QH_KEEP_TMP") != nullptr) return;
  std::error_code ec;
  fs::remove_all(_path, ec);
}

void TempDir::write(const std::string& name, const std::string& text) const {
  writeWholeFile(_path + name, text);
}

std::string TempDir::read(const std::string& name) const {
  return readWholeFile(_path + name);
}

bool TempDir::exists(const std::string& name) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(_path + name, ec));
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeWholeFile(const std::string& path, const std::string& text) {
  const fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string sharedDataDir() {
  // The tests run from the build folder; shared/ lies beside the checkout.
  const char* set = std::getenv("QH_SHARED_DATA");
  const std::string dir =
      set != nullptr ? std::string(set) + "/" : std::string(QH_SOURCE_DIR) + "/../shared/data/";
  // A plain stat, links followed: the data is the tests' own, wherever the
  // checkout keeps it (../shared may well be a link), not the hub's to judge.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // Without the data every test that reads it would fail in its own way,
    // some past the end of an empty buffer: one clear line instead.
    std::fprintf(stderr, "The shared test data folder %s is missing (QH_SHARED_DATA names another).\n",
                 dir.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  return dir;
}
