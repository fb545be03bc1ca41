#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "ftp/FtpTestServers.h"
#include "shared/printing.h"
#include "support/TempDir.h"

namespace ftptest {

// Every byte value (starting at seed), and line ends of both kinds that a
// text-mode transfer would rewrite.
inline std::string binaryContent(std::size_t size, int seed = 0) {
  std::string s;
  for (std::size_t i = 0; s.size() < size; ++i) {
    s.push_back(static_cast<char>((i + static_cast<std::size_t>(seed)) % 256));
    if (i % 97 == 0) s += "\r\n\n\r";
  }
  s.resize(size);
  return s;
}

// Keeps the client's console lines out of the test output for the whole
// program; register it with testing::AddGlobalTestEnvironment.
class QuietConsoleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { printFlag = 0; }
  void TearDown() override { printFlag = 1; }
};

// A suite whose tests share one real server, started once for the suite and
// serving a temporary root folder. A test fails at once when the server did
// not come up.
class RealServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    _root = new TempDir();
    _server = new FtpServerProcess();
    if (!_server->start(_root->path())) _startError = _server->error();
  }
  static void TearDownTestSuite() {
    delete _server;
    delete _root;
    _server = nullptr;
    _root = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(_startError.empty()) << _startError; }

  uint16_t port() const { return _server->port(); }
  const TempDir& root() const { return *_root; }

 private:
  static inline TempDir* _root = nullptr;
  static inline FtpServerProcess* _server = nullptr;
  static inline std::string _startError;
};

}  // namespace ftptest
