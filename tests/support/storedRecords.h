#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
