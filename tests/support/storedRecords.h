#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shared/miniseed.h"
#include "support/TempDir.h"
#include "support/zipArchives.h"

// Every 512-byte record stored under dir, counted: from ".ms" files and the
// ".ms" members of zips. Links are not followed.
inline std::map<std::vector<uint8_t>, int> storedRecords(const std::string& dir) {
  std::map<std::vector<uint8_t>, int> got;
  auto split = [&](const std::string& bytes) {
    for (std::size_t at = 0; at + 512 <= bytes.size(); at += 512) {
      ++got[std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(at + 512))];
    }
  };
  auto endsWith = [](const std::string& text, const char* tail) {
    const std::string t(tail);
    return text.size() > t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
  };
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return got;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    const std::string path = e.path().string();
    if (endsWith(path, ".ms")) split(readWholeFile(path));
    if (endsWith(path, ".zip")) {
      for (const std::string& name : zipNames(path)) {
        if (endsWith(name, ".ms")) split(zipMember(path, name));
      }
    }
  }
  return got;
}

// Each of records stored exactly once under dir.
inline void expectStoredOnce(const std::string& dir, const std::vector<std::vector<uint8_t>>& records) {
  const std::map<std::vector<uint8_t>, int> got = storedRecords(dir);
  for (const std::vector<uint8_t>& rec : records) EXPECT_EQ(1, got.count(rec) ? got.at(rec) : 0);
}

// A minute file stored in the archive: the minute its name gives under the
// default template ("YYYYmmdd_HHMM_..."), and the start time in µs of each
// of its records, in order.
struct StoredMinute {
  time_t minute;
  std::vector<int64_t> starts;
};

// Every minute file under dir: ".ms" files, and the ".ms" member of each
// ".ms.zip" named as the zip is less ".zip". Files whose names give no
// minute are passed over.
inline std::vector<StoredMinute> storedMinutes(const std::string& dir) {
  std::vector<StoredMinute> found;
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    std::string bytes;
    if (name.size() > 7 && name.compare(name.size() - 7, 7, ".ms.zip") == 0) {
      name.resize(name.size() - 4);
      bytes = zipMember(e.path().string(), name);
    } else if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ms") == 0) {
      bytes = readWholeFile(e.path().string());
    } else {
      continue;
    }
    tm parts{};
    if (strptime(name.c_str(), "%Y%m%d_%H%M", &parts) == nullptr) continue;
    StoredMinute file{timegm(&parts), {}};
    for (std::size_t at = 0; at + 512 <= bytes.size(); at += 512) {
      file.starts.push_back(recordStartTime(reinterpret_cast<const uint8_t*>(bytes.data()) + at, 512));
    }
    found.push_back(std::move(file));
  }
  return found;
}
