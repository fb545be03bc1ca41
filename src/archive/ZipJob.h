#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "naming/ChannelNames.h"

// One finished minute waiting for the zip worker: everything saveZip needs,
// copied out of the session, so the job lives on after the session has gone.
// A waiting job is these few bytes: no thread, folder or Log.
struct ZipJob {
  static constexpr std::size_t kPathSize = 300;   // minute file, 299 characters
  static constexpr std::size_t kFolderSize = 30;  // recorderId, 29 characters

  char path[kPathSize] = {};      // the minute file
  char folder[kFolderSize] = {};  // recorderId: names the settings source and the members
  uint32_t serial = 0;            // recorder serial, the id of the job's Log
  std::list<std::string> files;   // the minute's trigger records, put in by the session
  int fileType = 0;               // ArchiveFileType of the archive; only 0 (MiniSEED) is zipped
  bool zip = true;                // false: the minute stays, with companions (ziparchive 0)
  ChannelNames channels;          // for the StationXML document
  int tries = 0;                  // failed zips of this minute so far (the worker's back-off)
  std::string owed;               // the minute's entry in the record of owed zips ("": none)
  bool leftOver = false;          // an earlier run's minute: zipped only while no live one waits
};
