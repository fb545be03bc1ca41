#pragma once

#include <ctime>
#include <memory>

#include "shared/folders.h"

class BuiltFile;

// A wave zip to build off the session thread. The files were collected on
// the session thread; the builder zips them under a temporary name beside
// the target (result->path()) and renames the zip into place, so the
// target's name never shows a zip being made.
struct WaveZipJob {
  NameList files;
  std::shared_ptr<BuiltFile> result;  // finished by the builder
};

// Builds job on the calling thread (the session's zip builder) and finishes
// job.result with the zip opened for reading, or with the reason there is
// none. A job withdrawn before it begins builds nothing.
void buildWaveZip(const WaveZipJob& job);

// What a zip of files is expected to take, in bytes: the sum of their sizes
// (a file that is missing counts 0). Members taken from input zips are
// deflated again, so the zip comes near that sum; nothing is read.
long long waveZipEstimate(const NameList& files);

// Wave zips are made for one reply: a day later they are only in the way.
constexpr time_t kWaveZipKeepSeconds = 86400;

// Whether name (no folder) is a wave zip, "<YYYYMMDD_HHMM>.<NNNN>min.zip"
// exactly.
bool isWaveZipName(const char* name);
// Removes the wave zips and the private work folders of builds cut short
// (".wavezip.*") in folder itself (not below it) last modified before t;
// with allWorkFolders (at start, under the lock, when no build can be under
// way) every work folder whatever its age. Works through the folder's
// descriptor: a link at folder or among its entries is never followed.
// Returns how many were removed.
int purgeWaveZips(const char* folder, time_t t, bool allWorkFolders = false);
