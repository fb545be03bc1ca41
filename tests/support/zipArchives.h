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

// The member names of a zip in their order; empty when it cannot be opened.
inline std::vector<std::string> zipNames(const std::string& path) {
  std::vector<std::string> names;
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (z == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    names.push_back(zip_get_name(z, static_cast<zip_uint64_t>(i), 0));
  }
  zip_discard(z);
  return names;
}

// One member of a zip, "" when it cannot be read whole.
inline std::string zipMember(const std::string& path, const std::string& name) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (z == nullptr) return "";
  std::string out;
  zip_stat_t st;
  if (zip_stat(z, name.c_str(), 0, &st) == 0) {
    out.resize(st.size);
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    if (f != nullptr) {
      if (zip_fread(f, out.data(), st.size) != static_cast<zip_int64_t>(st.size)) out.clear();
      zip_fclose(f);
    }
  }
  zip_discard(z);
  return out;
}
