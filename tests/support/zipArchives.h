#pragma once

#include <zip.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using ZipMembers = std::vector<std::pair<std::string, std::string>>;  // name, content

// Writes a zip with libzip directly, so the inputs do not depend on the code
// under test; its folder is made first. A name ending in '/' is a folder
// entry. Stored members keep their bytes visible in the file.
inline void writeZip(const std::string& path, const ZipMembers& members, bool stored = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(nullptr, archive) << "libzip error " << error;
  for (const auto& m : members) {
    if (!m.first.empty() && m.first.back() == '/') {  // a folder entry
      ASSERT_GE(zip_dir_add(archive, m.first.c_str(), ZIP_FL_ENC_RAW), 0);
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, m.second.data(), m.second.size(), 0);
    const zip_int64_t index = zip_file_add(archive, m.first.c_str(), source, ZIP_FL_ENC_RAW);
    ASSERT_GE(index, 0) << m.first;
    if (stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(0, zip_close(archive));
}
