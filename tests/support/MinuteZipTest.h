#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "archive/ZipJob.h"
#include "archive/minuteFiles.h"
#include "shared/fixedText.h"
#include "shared/hubGlobals.h"
#include "support/BaseDirScope.h"
#include "support/FakeClock.h"
#include "support/WorkFolderTest.h"

// The zip worker's world inside the test's own folder: the base folder (the
// journals, the record of owed zips), the download folder with the settings
// of recorder kMinuteFolder, a clock that makes the zip maker's pauses cost
// nothing, and no test zip maker left behind.
constexpr const char* kMinuteFolder = "STA.0000abcd";

class MinuteZipTest : public WorkFolderTest {
 protected:
  void SetUp() override {
    WorkFolderTest::SetUp();
    copyCut(savedDownload, downloadDir);
    copyCut(downloadDir, (tmp.path() + "download/").c_str());
    tmp.write(std::string("download/") + kMinuteFolder + "/settings.ss", "\"sitename\"=\"STA\"\n");
  }
  void TearDown() override {
    setZipMakerForTest(nullptr);
    copyCut(downloadDir, savedDownload);
    WorkFolderTest::TearDown();
  }
  // The job a session queues for the minute at path; owed names its entry
  // in the record of owed zips.
  std::unique_ptr<ZipJob> job(const std::string& path, const std::string& owed = std::string()) {
    auto j = std::make_unique<ZipJob>();
    copyCut(j->path, path.c_str());
    copyCut(j->folder, kMinuteFolder);
    j->serial = 0xabcd;
    j->owed = owed;
    return j;
  }
  void append(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(appendToMinute(path.c_str(), reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size(), nullptr));
  }

  BaseDirScope base{tmp.path()};
  FakeClock clock;
  char savedDownload[sizeof downloadDir];
};
