#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "shared/folders.h"

class Log;

// The connected-station markers: one empty file per connected recorder,
// "<root><network>/<station>.<serial %08x>", under root = "<request folder>sites/".
// Outside clients and the sessions read the folder to see who is connected.
// Each session owns one SiteFolder and uses it on its own thread only; all of
// them work on the same folder tree. Every operation does nothing (or answers
// empty) until init.
//
// Network and station codes come from the recorder. One builder turns them
// into a marker path for every operation, and refuses (with a log line when a
// Log is given) codes that could leave the folder: '/', '\\', "..", or bytes
// outside printable ASCII.
class SiteFolder {
 public:
  static constexpr std::size_t kRootSize = 200;      // root, 198 characters
  static constexpr std::size_t kPathSize = 500;      // marker path, 498 characters
  static constexpr std::size_t kNetworkChars = 2;    // network part of a marker path
  static constexpr std::size_t kStationChars = 6;    // station part of a marker path
  static constexpr std::size_t kListNetworkChars = 9;  // network of the listings
  static constexpr int kTouchSeconds = 11;           // touchMarker acts at most this often

  SiteFolder();
  SiteFolder(const SiteFolder&) = delete;
  SiteFolder& operator=(const SiteFolder&) = delete;

  // root = "<requestDir>sites/" (a leading "%U" of requestDir stands for the
  // user directory; the caller's text is left as it is), created with its
  // parents; enables the object. A root longer than 198 characters is not
  // cut: the object then stays disabled (a console line says why).
  void init(const char* requestDir);

  // The marker path, valid until the next call on this object; null when
  // disabled, when the station is null or empty, or when a code is unsafe.
  // The network part is the first 2 characters, "__" for a null, empty or "_"
  // network; the station part the first 6 characters.
  const char* markerPath(const char* station, const char* network, uint32_t serial);

  // Creates (or empties) the marker, mode 0666, in its network folder (0777).
  // Logs "Failed to create file %s. %s" on log (may be null) when it cannot.
  void createMarker(const char* station, const char* network, uint32_t serial, Log* log);
  // Sets the marker's times to now, re-creating a missing marker; acts at
  // most once in kTouchSeconds (the first call always acts).
  void touchMarker(const char* station, const char* network, uint32_t serial, Log* log);
  // Deletes the marker, then its network folder when that is empty.
  void removeMarker(const char* station, const char* network, uint32_t serial, Log* log = nullptr);
  // Deletes every marker and network folder under root (files without '.'
  // in their names stay, and with them their folders, as do entries whose
  // path would be over 769 characters); root stays.
  void clear();

  // Replaces list by the file names (without folder) under the network's
  // folder and its sub-folders; an empty or null network lists every network.
  // The network is cut to 9 characters; an unsafe one lists nothing.
  void getSites(NameList& list, const char* network, Log* log = nullptr);
  // Appends to list the names of getSites that look like markers: 10 to 15
  // characters, holding '.', not starting with '.'.
  void siteNames(NameList& list, const char* network, Log* log = nullptr);
  // The names of siteNames joined as "name," each, in listing order, however
  // many there are; logs "Sites: %s\n" with the text. Empty when disabled.
  std::string sitesText(const char* network, Log* log);

  const char* getRoot() const { return _root; }
  bool isEnabled() const { return _enabled; }

 private:
  // The one marker path builder; logs a refused code on log (may be null).
  const char* buildMarkerPath(const char* station, const char* network, uint32_t serial, Log* log,
                              const char* caller);
  // Cuts network to 9 characters into out; false (logged) when unsafe.
  bool listNetwork(const char* network, char (&out)[kListNetworkChars + 1], Log* log,
                   const char* caller);
  void listSites(NameList& list, const char* network, Log* log, const char* caller);
  // Empties the folder open on dir (closed here), depth levels below the root.
  void clearFolder(int dir, int depth);

  char _root[kRootSize] = {};
  char _path[kPathSize] = {};   // the last marker path
  bool _enabled = false;
  time_t _lastTouch = 0;        // clock seconds when touchMarker last acted
};
