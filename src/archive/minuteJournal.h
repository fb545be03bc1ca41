#pragma once

#include <memory>
#include <string>

#include "shared/UniqueFd.h"

class Log;

// A minute that is being zipped or brought back from its zip lives, for a
// moment, in more than one file. So that a process killed at any instant
// loses and doubles no record, each such piece of work is first written to
// a journal in a fixed folder of the base directory ("<baseDir>zipwork/
// minute.XXXXXX", naming what is done to which minute), and its work files
// lie in a hidden folder beside the minute ("<minute's folder>/.minute.
// XXXXXX", the same six characters), so that every move is a rename within
// one file system. The hub reads the journal at start-up, before any
// session runs, and finishes or undoes what it names (recoverMinuteFiles).
//
// What the work folder holds, and what each file means to the recovery:
//   taken          the ".ms" the zip worker took away; until the zip is
//                  placed, its records are the minute's first records
//   m/<name>       the minute member being zipped (earlier zip + taken)
//   building       the zip being made (never named "*.zip" under the archive)
//   built          "building" is whole and checked; once it is gone too,
//                  the zip has been placed and "taken" is no longer needed
//   restored.part  being written: the minute's new ".ms"
//   restored       the minute's whole new ".ms", renamed over it next
// and, for a merge of downloaded records:
//   merged.part    being written: the merged minute
//   merged         the merged minute, whole; while it is here the merge is
//                  undone (what was taken goes back), once it is gone (put
//                  in the minute's place) what was taken is no longer needed
//   zip            the minute's zip, taken away before "merged" is placed
//   held           the minute's ".ms", taken away before "merged" is placed

enum class MinuteWorkKind { kZip, kDezip, kMerge };

// One piece of work on one minute, as the journal names it.
struct MinuteWork {
  MinuteWorkKind kind = MinuteWorkKind::kZip;
  std::string minute;   // the minute file
  std::string work;     // its hidden work folder, beside it
  std::string journal;  // the journal file
  // The minute's folder the work began in, held until the work ends, so that
  // a folder renamed away meanwhile is settled where it lies; null for work
  // read from a journal at start.
  std::shared_ptr<const UniqueFd> began;

  std::string file(const char* name) const { return work + "/" + name; }
};

// Writes the journal (flushed to disk) and then makes the work folder, and
// holds the minute's folder it lies in (MinuteWork::began). On
// failure, logged on log (may be null), nothing is left and false comes back
// with errno giving the reason: the caller must not touch the minute then.
bool beginMinuteWork(MinuteWorkKind kind, const char* minutePath, MinuteWork& out, Log* log);

// Removes the work folder with what it holds, then the journal: the minute's
// files are settled. When the minute's folder was renamed away since the
// work began (another folder, or none, at its name), a zip's work is settled
// in the folder it began in, through the held descriptor: the taken records
// go back as its ".ms" unless the zip was placed, and the work folder goes.
// Other work there, or a zip whose records cannot go back, keeps its
// journal for the next start.
void endMinuteWork(const MinuteWork& work);

// Puts the records of "taken" back in front of the minute's ".ms" (which late
// records may have started meanwhile), through "restored" when both exist;
// in the folder the work began in when that was renamed away. Safe to repeat
// after a kill at any of its steps. True when nothing of "taken" is left
// apart from the minute's file; logs on log otherwise.
bool putTakenBack(const MinuteWork& work, Log* log);

// Undoes a merge that was not placed: the zip and the ".ms" it took go back
// to their places and "merged" goes. Safe to repeat after a kill at any of
// its steps; true when all is back, logs on log otherwise.
bool putMergeBack(const MinuteWork& work, Log* log);

// Flushes a file's or a folder's entries to disk; false when that failed.
bool syncToDisk(const std::string& path);
// The whole file into out; false when it cannot be opened or read.
bool readWhole(const std::string& path, std::string& out);

// Writes head followed by the bytes of the file tailPath (when there is one)
// to path, flushed to disk. False (path removed) on any failure.
bool writeJoined(const std::string& path, const std::string& head, const std::string& tailPath);

// Settles every minute the journal names, in no particular order: a zip that
// was placed keeps its minute and the taken copy goes; otherwise the taken
// records go back in front of the ".ms"; a dezip whose zip was removed gets
// its new ".ms"; a merge whose minute was placed keeps it, otherwise what it
// took goes back. Runs at start-up before any session and before the zip
// worker starts. Logs each settled minute on log; returns how many.
int recoverMinuteFiles(Log* log);

// A test seam: called with a step name after each step that changes a
// minute's files (and by the recovery), so that a test can kill the process
// exactly there. Null (the default) for none.
using MinuteStepHook = void (*)(const char* step);
void setMinuteStepHookForTest(MinuteStepHook hook);
void minuteStep(const char* step);
