#pragma once

#include <cstddef>
#include <string>
#include <vector>

class Log;
class ZipWorker;

// Minutes left unzipped by an earlier run: a zip that failed and was not
// tried again before the stop, jobs still queued at the stop, a minute
// never finished because the process ended. At start (on the zip worker's
// thread, so that a large archive holds up no session),
// every minute file (".ms") below the fixed leading folders of the archive
// templates (the folders their retention purges) whose modification time
// is at least minAgeSeconds old is queued for the zip worker. The recorder
// is found by the station of the minute's first record among the download
// folders ("<station>.<serial>"); without one the zip goes without the
// recorder's settings and StationXML document. Each minute is zipped once:
// the worker joins a zip already there, and a minute brought back by a late
// record is zipped again at its next finish.
//
// At most kMaxStartMinutes are queued per start (the rest wait for the
// next); the count is logged on log. Returns how many were queued.
constexpr std::size_t kMaxStartMinutes = 10000;
int queueUnzippedMinutes(const std::vector<std::string>& templates, int minAgeSeconds, ZipWorker& worker,
                         Log* log);
