#pragma once

#include <string>

// What a recorder's COMMAND text is: a reply to one of the hub's commands, a
// notice, a request, or a settings value. The session's command handler
// dispatches on it.
enum CommandKind : int {
  kCommandUnknown = -1,        // matches nothing
  kCommandDir = 0,             // "dir"
  kCommandStationName = 1,     // "station_name"
  kCommandLevelTrigger = 2,    // "level trigger info"
  kCommandFlashWrite = 3,      // "flash_write"
  kCommandSettingsChanged = 4, // "Settings changed"
  kCommandTrigger = 5,         // "trigger " at the start of the text only
  kCommandQftpGet = 6,         // "qftp_get"
  kCommandShutdown = 7,        // "shutdown"
  kCommandRxStatusOk = 8,      // "rx status: 0"
  kCommandRx = 9,              // "rx "
  kCommandSettingsValue = 999, // no prefix, but holds "=": a "key=value" line
};

constexpr int kCommandPrefixCount = 10;

// The prefixes in the order they are tried; entry i is CommandKind i. Plain
// constant data, so it exists before main runs and needs no teardown.
extern const char* const commandPrefixes[kCommandPrefixCount];

class Commands {
 public:
  virtual ~Commands() = default;

  // Sorts text into a CommandKind. The prefixes are tried in table order and
  // the first one found wins, wherever it lies in the text (except "trigger ",
  // which must open it); the "=" test comes only after all of them.
  // Case-sensitive byte comparison.
  static int classify(const std::string& text);
};
