#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class Log;
class ZipWorker;
struct ChannelNames;

// The hub's own record of the minutes it still owes a zip, so that the next
// start zips exactly those and nothing else: no archive folder is ever
// listed for minute files, and an ".ms" the record does not name (another
// program's, or one written with "ziparchive" 0) stays as it is.
//
// Each owed minute is one small file "<baseDir>zipowed/owed.XXXXXX" (the
// folder is the hub's alone, mode 0700), written and flushed to disk before
// the first record of the minute is (so a kill at any instant leaves the
// minute being written named), or when a minute not named yet is queued. It
// goes once the minute's zip is placed (or found placed, its ".ms" gone), or
// when the minute can never be zipped (its zip name would not fit). It
// stays while the zip fails or waits in the queue at a stop, while a minute
// of this run holds no MiniSEED record yet (it waits for its backfill,
// whose merge names it again), and while neither its ".ms" nor its zip is
// found (a disk unmounted under the archive's link hides them): such a
// minute is looked for again on the zip worker's back-off and at each
// start, and its entry goes, said, kOwedZipKeepDays after it was written.

// Names the minute as owed a zip and returns the entry's path, "" when it
// could not be written (logged on log, which may be null).
std::string noteOwedZip(const char* minutePath, const char* folder, uint32_t serial,
                        const ChannelNames& channels, Log* log);

// The minute owes no zip any more: removes its entry ("" does nothing).
void clearOwedZip(const std::string& entry);

// The minute at minutePath is not found: true while its entry keeps it owed
// (it is looked for again), false once the entry is older than
// kOwedZipKeepDays, which removes it with one line to the operator (also on
// log, which may be null), or when there is no entry. The age is the
// entry's modification time; one ahead of the clock (the clock was set
// back) is moved to now, so that the days count from then.
constexpr int kOwedZipKeepDays = 7;
bool keepMissingMinuteOwed(const std::string& entry, const char* minutePath, Log* log);

// At start, with zipping on: queues the minutes the record names in the zip
// worker's lane for left-over minutes (live minutes go first), each minute
// once, at most kMaxStartMinutes; the rest stay named for the next start.
// An entry that is not whole (cut short by a kill before the minute was
// written) is removed. Reads only the record's own folder, and only when it
// is the hub's alone. Logs on log; returns how many were queued.
constexpr std::size_t kMaxStartMinutes = 10000;
int queueOwedZips(ZipWorker& worker, Log* log);
