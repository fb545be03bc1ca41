/*
 * Checks how Commands::classify maps a recorder text to a command kind: one test walks a table of
 * texts with the kind each must give, the other feeds every entry of commandPrefixes back in and
 * expects its own index.
 */
#include "server/Commands.h"

#include <string>

#include <gtest/gtest.h>

TEST(Commands, ClassifiesRecorderTexts) {
  struct Row {
    const char* why;
    std::string text;
    int kind;
  };
  // The rows pin the rules: a prefix matches anywhere in the text, an earlier prefix beats a later
  // one, the trigger text must open the text, and '=' is tried only after every prefix fails.
  const Row rows[] = {
      {"directory listing reply", "dir /sd/data", kCommandDir},
      {"a prefix counts anywhere in the text", "reply: station_name ok", kCommandStationName},
      {"level trigger reply", "level trigger info 3 0.25", kCommandLevelTrigger},
      {"firmware write progress", "flash_write 1024", kCommandFlashWrite},
      {"settings notice", "Settings changed", kCommandSettingsChanged},
      {"settings notice is case-sensitive", "settings changed", kCommandUnknown},
      {"trigger text at the start", "trigger 3 2021-04-05 23:45:56.789", kCommandTrigger},
      {"trigger text after a blank is no trigger", " trigger 3 2021-04-05 23:45:56.789",
       kCommandUnknown},
      {"trigger after a blank with '=' is a settings value", " trigger 3 level=2",
       kCommandSettingsValue},
      {"trigger needs its trailing blank", "triggered", kCommandUnknown},
      {"file get", "qftp_get /sd/x.ms", kCommandQftpGet},
      {"an earlier prefix anywhere beats a later one", "qftp_get /sd/dir/x.ms", kCommandDir},
      {"shutdown notice", "going to shutdown now", kCommandShutdown},
      {"receive status zero", "rx status: 0", kCommandRxStatusOk},
      {"other receive status", "rx status: 1", kCommandRx},
      {"settings value", "sampling_rate=100", kCommandSettingsValue},
      {"prefixes are tried before the '=' test", "station_name=X", kCommandStationName},
      {"plain text", "hello", kCommandUnknown},
      {"empty text", "", kCommandUnknown},
      {"bytes after a NUL still count", std::string("ab\0dir", 6), kCommandDir},
  };
  for (const Row& r : rows) {
    // Names the failing row's reason in the report, since every row runs in one test.
    SCOPED_TRACE(r.why);
    EXPECT_EQ(r.kind, Commands::classify(r.text));
  }
}

TEST(Commands, PrefixTableIsInKindOrder) {
  // Each prefix alone classifies as its own entry: the table and the kinds agree.
  for (int kind = 0; kind < kCommandPrefixCount; ++kind) {
    SCOPED_TRACE(commandPrefixes[kind]);
    // The loop index is the expected kind, so a prefix moved within the table fails here.
    EXPECT_EQ(kind, Commands::classify(commandPrefixes[kind]));
  }
}
