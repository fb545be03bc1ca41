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
//   building       the zip, made in the zip job's private folder and copied
//                  here (never named "*.zip" under the archive)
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

// The work folder lies in a folder every user may write to, so anyone may
// rename it or put a folder of their own at its name. So it is opened once,
// right after it is made (or, at start, when a journal names it), and taken
// only when it is a folder of the hub's own user that no one else may
// write to; from then on every step goes through that descriptor: files
// are made new (never opened where something lies at their name), renames
// into it replace nothing, and it is emptied and removed through it. Its
// path serves only to name it in log lines.

// One piece of work on one minute, as the journal names it.
struct MinuteWork {
  MinuteWorkKind kind = MinuteWorkKind::kZip;
  std::string minute;   // the minute file
  std::string work;     // its hidden work folder, beside it (for log lines)
  std::string journal;  // the journal file
  // The minute's folder the work began in, held until the work ends, so that
  // a folder renamed away meanwhile is settled where it lies.
  std::shared_ptr<const UniqueFd> began;
  // The work folder itself; not open when there is none of ours.
  std::shared_ptr<const UniqueFd> dir;

  std::string file(const char* name) const { return work + "/" + name; }
  int dirFd() const { return dir != nullptr ? dir->get() : -1; }
};

// Writes the journal (flushed to disk), makes the work folder in the
// minute's folder and opens it (MinuteWork::dir), holding the minute's
// folder too (MinuteWork::began). What stands at the work folder's name
// when it is opened must be an empty folder of the hub's user that no one
// else may write to; anything else (put there by another account) is left
// alone. On failure nothing of ours is left (a folder not ours stays as it
// is), false comes back with errno giving the reason, and the step that
// failed is said: in *why when given (the caller's one line then says it),
// else logged on log (may be null). The caller must not touch the minute
// then.
bool beginMinuteWork(MinuteWorkKind kind, const char* minutePath, MinuteWork& out, Log* log,
                     std::string* why = nullptr);

// Empties and removes the work folder through its descriptor, then the
// journal: the minute's files are settled. When the minute's folder was
// renamed away since the work began (another folder, or none, at its
// name), a zip's work is settled in the folder it began in, through the
// held descriptor: the taken records go back as its ".ms" unless the zip
// was placed. Other work there, or a zip whose records cannot go back,
// keeps its journal for the next start. The emptied work folder is removed
// only while its name still holds it; one put elsewhere by another account
// stays, said on log (may be null).
void endMinuteWork(const MinuteWork& work, Log* log = nullptr);

// Steps on the files of work's folder, all through MinuteWork::dir; -1 or
// false with errno on failure, nothing logged.
// Whether name is there (a link counts as itself).
bool workHas(const MinuteWork& work, const char* name);
// Makes name new (a leftover of that name, ours, goes first): head and then
// the bytes of the file tailPath (when not empty; a missing one adds
// nothing), flushed to disk, mode 0666. On failure nothing of it is left.
bool writeWorkFile(const MinuteWork& work, const char* name, const std::string& head,
                   const std::string& tailPath);
// The whole of name into out.
bool readWorkFile(const MinuteWork& work, const char* name, std::string& out);
// Moves the entry at path (in a folder walked to) into the work folder as
// name; never over an entry there.
int moveIntoWork(const char* path, const MinuteWork& work, const char* name);
// Moves name out to path (in a folder walked to), over whatever is there
// with replace, else only where nothing is.
int moveOutOfWork(const MinuteWork& work, const char* name, const char* path, bool replace);
// Renames from to to within the work folder; never over an entry.
int renameInWork(const MinuteWork& work, const char* from, const char* to);
// Removes name from the work folder.
int removeWorkFile(const MinuteWork& work, const char* name);
// Flushes the work folder's entries to disk.
bool syncWork(const MinuteWork& work);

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
// to path, flushed to disk. False (path removed) on any failure. Only for
// the hub's private folders: an existing file at path is emptied.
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
// exactly there; "work.made" comes between making the work folder and
// opening it. Null (the default) for none.
using MinuteStepHook = void (*)(const char* step);
void setMinuteStepHookForTest(MinuteStepHook hook);
void minuteStep(const char* step);
