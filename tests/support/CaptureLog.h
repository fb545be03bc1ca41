#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "shared/Log.h"

// A Log that keeps the lines it would write, so tests can assert them
// exactly. Verbose-only lines are kept only where a Log would write them.
class CaptureLog : public Log {
 public:
  explicit CaptureLog(const char* name) : Log(name) {}
  void print(const char* message, bool verboseOnly) override {
    if (verboseOnly && getVerbose() < 1) return;
    lines.emplace_back(message != nullptr ? message : "");
  }
  bool has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool hasPrefix(const std::string& prefix) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
  }
  bool hasPart(const std::string& part) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Every line, each ended by a line end.
  std::string all() const {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
  }
  std::vector<std::string> lines;
};
