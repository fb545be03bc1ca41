// Replays the fuzz target's seed corpus and every kept crash input through
// the same harness, so a mended crash stays mended in every build.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../fuzz/packetReaderInput.h"
#include "shared/fixedText.h"
#include "shared/hubGlobals.h"
#include "support/BaseDirScope.h"
#include "support/ConsoleCapture.h"
#include "support/TempDir.h"

namespace {

// Lists the regular files in a folder, skipping names that start with '.'. Because the error_code
// form of directory_iterator is used, a missing folder gives an empty list instead of throwing.
std::vector<std::string> inputsIn(const std::string& folder) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (e.is_regular_file() && name[0] != '.') paths.push_back(e.path().string());
  }
  return paths;
}

}  // namespace

// The test passes if every input is read without crashing. No result is checked. The base folder
// is moved to a temporary folder, so anything the reader writes goes there.
TEST(PacketReaderFuzzCases, SeedsAndKeptCrashInputsReadSafely) {
  TempDir tmp;
  BaseDirScope base(tmp.path());
  QuietConsole quiet;

  const std::string fuzz = std::string(QH_SOURCE_DIR) + "/fuzz/";
  const std::vector<std::string> seeds = inputsIn(fuzz + "corpus");
  // Requiring at least ten seeds stops a moved corpus folder from passing with no inputs. The
  // regressions folder may be empty.
  EXPECT_GE(seeds.size(), 10u);
  std::vector<std::string> all = seeds;
  for (const auto& p : inputsIn(fuzz + "regressions")) all.push_back(p);
  for (const std::string& path : all) {
    SCOPED_TRACE(path);
    const std::string bytes = readWholeFile(path);
    packetReaderFuzz::readPacketsFrom(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
}
