#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

// Making and reading the archive's zip files. A new zip takes the members of
// input files that are zips themselves instead of the zip. Member names are
// the last path element of the file they come from; within one zip a name
// occurs once, the first file of a name wins.
//
// None of these functions writes to a Log: their few messages go to standard
// output through printMsg and are seen only while printing is on.

constexpr std::size_t kZipNameSize = 200;        // one input path: 199 characters
constexpr int kZipMaxNames = 999;                // names zipFileList passes on
constexpr int kZipMaxMembers = 999;              // members taken from one input zip
constexpr std::size_t kZipMemberNameSize = 100;  // member names compare cut at 99 characters

struct zip;

// A libzip reader of path, opened by the one open rule of files.h (a link,
// FIFO or folder at path or on the way to it is no zip) and handed to libzip
// by descriptor, with zip_fdopen's flags (ZIP_CHECKCONS ...), or null when
// path is not a readable, non-empty zip. The caller discards it
// (zip_discard). No lock, no message.
struct zip* openZipReader(const char* path, int flags = 0);

// Serialises every zip being made and every single-member read across the
// process. Held by zipFiles for the whole making of one zip (through its
// pauses) and by unzipEntryToMemory for one read.
extern std::mutex zipMutex;

// Makes zipPath (removed first) from the named files, in order. A name that
// contains ".zip" and opens as a zip contributes its members; anything else
// is stored as it is. Names of under 3 characters and repeated names are
// left out, and a file that does not exist is skipped. Inputs are opened by
// the one open rule of files.h: any other input (a link, a folder, a FIFO)
// counts as unreadable ("zipFiles(), cannot open %s: %s"). Each added file costs
// a 200 ms pause under zipMutex. With nothing to store the zip is an empty
// archive. Mode 0666. The zip is made in memory and put in place by
// ReplacementFile: no temporary is made or written by name.
// False when the zip cannot be created or finished (no zip is left then),
// or when an existing input could not be read (the zip holds the rest).
bool zipFiles(const char* zipPath, const char names[][kZipNameSize], int count);

// zipFiles of the first 999 names, each cut at 199 characters. False, making
// nothing and leaving any existing zipPath, when names is empty.
bool zipFileList(const char* zipPath, const std::list<std::string>& names);

// Extracts every member of zipPath into dir and appends each target path
// (malloc'ed text of 200 bytes; the caller frees them, e.g. clearPtrList) in
// member order. Member names are cut at 99 characters; a name that would lead
// outside dir (absolute, or with a ".." element) is skipped. A member that
// fails to extract is left out silently (its path is still listed, no
// partial file stays). False when zipPath is not a readable zip. No lock.
bool unzipTo(const char* zipPath, const char* dir, std::list<char*>& paths);

// unzipTo when path contains ".zip" anywhere; false otherwise. No lock.
bool unzipIfZip(const char* path, const char* dir, std::list<char*>& paths);

// The first member whose name (cut at 99 characters) equals name, in a
// malloc'ed buffer of *size + 1 bytes (the last one 0); the caller frees it.
// Null with *size 0 when the zip cannot be opened ("zip file appears
// invalid\n"), has no members ("zip file does not contain files\n"), lacks
// the member or the member cannot be read. Under zipMutex.
uint8_t* unzipEntryToMemory(const char* zipPath, const char* name, uint32_t* size);

// unzipEntryToMemory of at most the first maxBytes of the member (its
// whole length when shorter), for callers that look only at its start: the
// rest is never read, and its CRC not checked.
uint8_t* unzipEntryHead(const char* zipPath, const char* name, uint32_t maxBytes, uint32_t* size);

// Writes member name of zipPath to "<dir>/<name>" (cut at 255 characters),
// appended to an existing file when append is true, replacing it otherwise.
// False when the member is missing or empty, the file cannot be opened or
// written completely, or name would lead outside dir (absolute, or with a
// ".." element; nothing is read then).
bool unzipEntryToFile(const char* zipPath, const char* name, const char* dir, bool append);
