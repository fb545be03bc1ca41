#pragma once

// The settings and health values the hub asks each recorder for, in the
// order it asks: 97 keys, then the empty end marker. A key beginning with
// '?' is sent as a bare command without its '?'. The poll sweeps start at
// kFullSweepStart (every key), kHealthSweepStart ("v_supply" to the end) and
// kPeakSweepStart (the two peak readings).
//
// Constant data: built by the compiler, never destroyed, so sessions may read
// it from any thread until the process ends. "input_mode" stands twice on
// purpose (22 and 42), and "cpv_chO" and "location_id_chO" end in a capital O.
constexpr int kSettingsKeyCount = 98;  // 97 keys and the end marker
constexpr int kFullSweepStart = 0;
constexpr int kHealthSweepStart = 84;
constexpr int kPeakSweepStart = 95;

extern const char* const settingsKeys[kSettingsKeyCount];

// The empty text the poll scheduler answers with when no key is due.
extern const char* const noSettingsKey;
