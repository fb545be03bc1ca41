/*
 * Maps a recorder's command text to a CommandKind by substring search in the commandPrefixes
 * table.
 */
#include "server/Commands.h"

const char* const commandPrefixes[kCommandPrefixCount] = {
    "dir",
    "station_name",
    "level trigger info",
    "flash_write",
    "Settings changed",
    "trigger ",
    "qftp_get",
    "shutdown",
    "rx status: 0",
    "rx ",
};

int Commands::classify(const std::string& text) {
  // "rx status: 0" is tried before "rx ", so a status reply of 0 is not classed as a plain rx
  // reply.
  for (int kind = 0; kind < kCommandPrefixCount; ++kind) {
    const std::string::size_type at = text.find(commandPrefixes[kind]);
    if (at == std::string::npos) continue;
    if (kind == kCommandTrigger && at != 0) continue;
    return kind;
  }
  return text.find('=') != std::string::npos ? kCommandSettingsValue : kCommandUnknown;
}
