#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "shared/printing.h"

// Console printing stays off while the object lives, so expected console
// lines do not clutter the test output; the print switch is put back then.
class QuietConsole {
 public:
  QuietConsole() : _saved(printFlag.load()) { printFlag.store(0); }
  ~QuietConsole() { printFlag.store(_saved); }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;

 private:
  unsigned char _saved;
};

// Turns console printing on or off and captures what is printed, until
// text() is taken or the object dies; the print switch is put back then.
class PrintCapture {
 public:
  explicit PrintCapture(unsigned char flag) : _saved(printFlag.load()) {
    printFlag.store(flag);
    testing::internal::CaptureStdout();
  }
  ~PrintCapture() {
    if (!_taken) testing::internal::GetCapturedStdout();
    printFlag.store(_saved);
  }
  PrintCapture(const PrintCapture&) = delete;
  PrintCapture& operator=(const PrintCapture&) = delete;

  std::string text() {
    std::fflush(stdout);
    _taken = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  unsigned char _saved;
  bool _taken = false;
};
