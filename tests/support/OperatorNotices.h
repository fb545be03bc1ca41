#pragma once

#include <cstdio>
#include <string>

#include "shared/operatorNotice.h"
#include "support/CaptureLog.h"

// Catches the operator's lines for a scope: the hub Log's copy in hubLog,
// the standard error copy in a temporary stream (stderrText()). Both are
// switched off again at the end.
class OperatorNotices {
 public:
  OperatorNotices() : _err(std::tmpfile()) { setOperatorNotices(&hubLog, _err); }
  ~OperatorNotices() {
    setOperatorNotices(nullptr, nullptr);
    if (_err != nullptr) std::fclose(_err);
  }
  OperatorNotices(const OperatorNotices&) = delete;
  OperatorNotices& operator=(const OperatorNotices&) = delete;

  // Everything written to the standard error stand-in so far.
  std::string stderrText() {
    std::string text;
    if (_err == nullptr) return text;
    std::fflush(_err);
    std::rewind(_err);
    char buf[1024];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, _err)) > 0) text.append(buf, n);
    std::fseek(_err, 0, SEEK_END);
    return text;
  }

  CaptureLog hubLog{"qh"};

 private:
  FILE* _err;
};
