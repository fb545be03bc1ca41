#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class Log;
struct ZipJob;

// Minute files ("....ms") and their zips ("<minute file>.zip" beside them),
// shared by the sessions' threads (appending records, bringing a zip back)
// and the one zip worker (taking a minute away, placing its zip).
//
// What a minute holds is always its zip's minute member (when a zip is
// there) followed by the ".ms" (when one is there). Each step below keeps
// that true, and the steps that touch a minute's files are made whole under
// minuteFileMutex, which is never held while a zip is made. So a record that
// reaches a minute while its zip is being made goes to a fresh ".ms" beside
// the zip that is about to be placed: neither lost nor stored twice, and the
// session never waits behind the zip lock.
//
// A zip or a dezip moves a minute through several files; each is journaled
// first (minuteJournal.h), so that after a kill at any instant the next
// start's recoverMinuteFiles leaves every record in the minute once.

// Guards the minute files and zips, and the set of minutes the zip worker
// has taken away. Held for one append, one dezip, one take or one place.
extern std::mutex minuteFileMutex;

// Zip paths hold 209 characters; the minute's file name, the zip's member
// name, holds 99 (member names compare cut there); the minute's path holds
// 180, so that the worker's hidden folder beside it
// ("<folder>/.minute.XXXXXX/") and the files in it keep short names.
constexpr std::size_t kMinuteZipPathSize = 210;
constexpr std::size_t kMinuteNameMax = 99;
constexpr std::size_t kMinutePathMax = 180;

// The one name of a minute's zip: the minute file's full path and ".zip".
// False, with out empty, when that or the minute's file name does not fit;
// such a minute is never zipped (a cut name could be another minute's).
bool minuteZipPath(const char* minutePath, char* out, std::size_t size);
template <std::size_t N>
bool minuteZipPath(const char* minutePath, char (&out)[N]) {
  return minuteZipPath(minutePath, out, N);
}

// Appends n bytes to the minute file (created with its folders, mode 0666), after bringing a
// zip of the minute back (dezipMinute) unless the zip worker holds the minute.
// A short or failed append is cut back to the previous length, logged on
// log, and false comes back, with the errno of the failure in *error (when
// given): a folder that could not be made, not the file it then lacks. On
// success *device (when given) is the file system the file lies on.
bool appendToMinute(const char* minutePath, const uint8_t* data, std::size_t n, Log* log,
                    int* error = nullptr, dev_t* device = nullptr);

// Brings the minute's zip back so records can be appended: the minute file
// becomes the zip's minute member followed by what the file held, and the
// zip is deleted ("dezip [%s]"). A zip that cannot be read whole (or a
// dezip that cannot be journaled) stays, and so does the minute file
// ("dezip [%s] failed: zip kept"); false then. Records appended meanwhile go
// to the ".ms" beside the zip, which the next zip joins after the member.
// True when there was nothing to do. Takes minuteFileMutex.
bool dezipMinute(const char* minutePath, Log* log);

// What mergeIntoMinute did.
enum class MinuteMerge {
  kMerged,  // the minute holds the records (added says how many are new)
  kHeld,    // the zip worker holds the minute: nothing touched, merge later
  kFailed,  // logged; the minute as it was
};

// Merges downloaded records (whole records of the minute, as
// takeMinuteRecords gives them) into the minute: what it holds (its zip's
// member, then its ".ms") together with them (mergeMinuteRecords) becomes
// the minute's ".ms" and the zip goes. Journaled: the merged minute is
// written whole in the minute's work folder, the zip and the ".ms" are
// taken into it, then the merged minute is renamed into place, so a kill at
// any instant leaves the old minute or the merged one. Never waits for the
// zip worker: while it holds the minute (the zip being made holds what it
// took, and a merge beside it would store those records twice once the zip
// is placed) the answer is kHeld at once. added gets the number of records
// new to the minute; with none nothing is touched. error (when given) gets
// the errno of a failure.
MinuteMerge mergeIntoMinute(const char* minutePath, const std::string& records, int& added,
                            Log* log, int* error = nullptr);

// Does one job on the calling thread (the zip worker): the StationXML
// document, the settings copy, the minute member and the zip made in a
// private temporary folder; the zip then copied whole into a hidden work
// folder beside the minute (under a name that does not end in ".zip") and
// renamed into place once its minute member matches byte for byte and it
// is on disk; only then the taken ".ms" goes. On any
// failure the ".ms" and an earlier zip stay. A zip of the minute that
// cannot be read is never overwritten. Logs on a Log of its own,
// "<recorderId>.minute", and "End zip dur=..." only for a zip placed. A
// minute that could not be zipped is said (operatorNotice) with the minute,
// the zip and why; *retry (when given) then tells whether its ".ms" is still
// there to be zipped later. A minute file that holds no MiniSEED record
// (an empty one a full disk left) gets no zip and no retry: it waits for its
// backfill, whose merge names it again and finishes it. The job's entry in
// the record of owed zips (zipJournal.h) goes once the zip is placed (or
// found placed, its ".ms" gone), the minute is never to be zipped, or it is
// an earlier run's minute without a record; it stays otherwise. A minute
// whose ".ms" and zip are both not found (a disk away) keeps its entry
// (keepMissingMinuteOwed), is said, and *retry tells the worker to look for
// it again. True when a zip was placed (or, with zipping off, the
// companions were handled).
bool saveZip(ZipJob& job, bool* retry = nullptr);

// The hooks a test uses to make the zip step fail; null for the real one.
using ZipMaker = bool (*)(const char* zipPath, const char* const* names, int count);
void setZipMakerForTest(ZipMaker maker);
