#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "naming/ChannelNames.h"
#include "shared/folders.h"

class Log;

// Where the archive files of stations are found and their companions made:
// plain copies, so a search on another thread (the trigger zip builder)
// shares nothing with the session that made them.
struct CollectSource {
  std::string archiveTemplate;  // the extract archive's template
  std::string downloadFolder;   // ends in '/': holds "<name>/settings.ss"
  std::string network;          // %N of the template
  ChannelNames channels;        // for the StationXML documents
};

// Appends to out the archive files of each name ("STATION.serial", or a
// station alone) for the minutes start .. start + minutes (findFiles; with
// retry a minute that has nothing is tried again). With withSettings, each
// name's "<download><name>/settings.ss" is added too, followed by the
// StationXML document "<download><name>/station.xml" written from it. A
// missing settings file calls onMissing (when given) once and is looked for
// again; still missing, it is logged "not using %s" and skipped. Returns
// the archive files found plus the settings files added.
int collectArchiveFiles(NameList& out, const CollectSource& source, const NameList& names, const tm& start,
                        int minutes, bool withSettings, bool retry, Log* log,
                        const std::function<void()>& onMissing = {});
