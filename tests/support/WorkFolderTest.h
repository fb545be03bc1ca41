#pragma once

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/userFolders.h"
#include "support/ConsoleCapture.h"
#include "support/TempDir.h"

// A test whose work folders (made under lxsuiteRoot) stay inside its own
// temporary folder tmp, with console printing off so that expected
// complaints stay off the test output. Afterwards every work folder must
// have been removed again.
class WorkFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memcpy(_savedRoot, lxsuiteRoot, sizeof lxsuiteRoot);
    copyCut(lxsuiteRoot, (tmp.path() + "lx").c_str());
  }
  void TearDown() override {
    std::memcpy(lxsuiteRoot, _savedRoot, sizeof lxsuiteRoot);
    NameList left;
    listFilesIn(tmp.path() + "lx/", left, true);
    EXPECT_TRUE(left.empty()) << "work files left, such as " << left.front();
  }

  TempDir tmp;

 private:
  QuietConsole _quiet;
  char _savedRoot[sizeof lxsuiteRoot];
};
