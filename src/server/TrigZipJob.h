#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "server/collectFiles.h"

class Log;

// The seconds a trigger zip covers, for a trigger at t (whole seconds):
// the minute files from start (the minute holding t - pre) up to end (t +
// post rounded up to a whole minute), and the records of the window from ..
// to: t - pre .. t + post + 1 when trimmed, else start - 1 .. end + 1.
struct TrigZipWindow {
  time_t start = 0;
  time_t end = 0;
  int minutes = 0;
  time_t from = 0;
  time_t to = 0;
};
TrigZipWindow trigZipWindow(time_t t, int preSeconds, int postSeconds, bool trim);

// Everything one trigger zip needs, copied from the session when the BLDTRI
// gap comes due: the builder thread reads this and nothing of the session,
// so a properties reload or the session's end cannot change it mid-build.
struct TrigZipJob {
  time_t triggerTime = 0;  // Unix seconds
  std::string network;
  std::string station;
  uint32_t serial = 0;
  std::string recorderId;  // "<station>.<serial %08x>": names the Log, the temporary folder, the files
  int preSeconds = 15;
  int postSeconds = 30;
  bool trim = true;
  std::string waveTemplate[2];  // the trigger-wave archives
  bool waveEnabled[2] = {false, false};
  std::string recordTemplate;  // the trigger record archive, for the window's record files
  bool monitorEnabled = false;
  std::string monitorDir;
  CollectSource source;  // the minute files, settings and channel names
};

// Builds the job's zips on the calling thread (the session's builder
// thread): one per enabled trigger-wave template, holding the window's
// records cut from the minute files as one ".ms" file, the trigger record
// files of the window's seconds, the settings file and a StationXML
// document. Only template 0's zip is copied into the monitor folder. Each
// zip is made in its own temporary folder, removed whatever happens.
// log is (re)named "<recorderId>.trig" and gets every line.
void assembleTriggerZip(const TrigZipJob& job, Log& log);
