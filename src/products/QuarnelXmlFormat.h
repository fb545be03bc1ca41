#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "products/PeakList.h"

class Log;

// Gathers station files into one XML document, the bundle:
//   "<quarnelformat>\n", per input file what addFile writes, one "<peak>"
//   block per channel, one "<quarnelmeta>" settings block per recorder
//   serial in the order met, "</quarnelformat>\n".
// XML files are copied in (without their XML and document type
// declarations, and without any line holding "quarnelformat"), MiniSEED
// ".ms" files become "<quarnelwave>" blocks of their records inside a time
// window, zips are opened (at most 4 levels deep) and their members treated
// the same way. Files are told apart by their last three characters; a name
// whose third-last character is none of 'x', 'z', '.' (so "notes.txt" or
// "a.mseed") is passed over without a word.
//
// Settings keys that are XML names become "<key>value</key>"; any other key
// (such as "storing_chan[0]") becomes <setting key="storing_chan[0]">value</setting>.
// Keys and values are escaped.
//
// The serials written and the peaks last as long as the object: a second
// bundle from the same object repeats no settings block and carries the
// peaks of both. No lock: one thread uses an object.
class QuarnelXmlFormat {
 public:
  static constexpr int kMaxZipDepth = 4;        // zips inside zips opened at most this deep
  static constexpr int kSettingLineSize = 199;  // a settings line's own element: 198 characters

  explicit QuarnelXmlFormat(Log* log);  // log is borrowed and must outlive the object
  virtual ~QuarnelXmlFormat();
  QuarnelXmlFormat(const QuarnelXmlFormat&) = delete;
  QuarnelXmlFormat& operator=(const QuarnelXmlFormat&) = delete;

  // Appends one bundle of the files to outputPath (opened for appending, a
  // second bundle follows the first). from..to is the window in Unix
  // seconds. The result is that of the last settings block (1 without
  // one); 0 when the output cannot be opened, or a write to it or its close
  // failed (logged).
  int writeBundle(const char* outputPath, const std::list<std::string>& files, float multiplier, int64_t from,
                  int64_t to);
  // Adds one input file to an open output and flushes it. 0 without an
  // output or a path, or for a path of under 4 characters; else 1.
  int addFile(FILE* output, const char* path, float multiplier, int64_t from, int64_t to);
  // Copies an XML file. 0 (logged) when it cannot be opened.
  int writeXML(FILE* output, const char* path);
  // One "<quarnelwave>" block of the file's records inside the window;
  // their peaks join the peak list. 0 (logged) when it cannot be opened.
  int writeWave(FILE* output, const char* path, float multiplier, int64_t from, int64_t to);
  // One settings block: 1 when written or when the serial had one already;
  // 0 for a null path or an unreadable file (printed).
  int writeMeta(FILE* output, const char* path);

  const PeakList& peaks() const { return _peaks; }

 private:
  // What a settings block needs, read when the file is met (a zip member is
  // gone by the time the blocks are written).
  struct PendingSettings {
    std::string path;
    uint32_t serial = 0;
    bool readable = false;
    std::vector<std::string> elements;  // one per converted line
  };

  int addFileAt(FILE* output, const char* path, float multiplier, int64_t from, int64_t to, int depth);
  void addZip(FILE* output, const char* path, float multiplier, int64_t from, int64_t to, int depth);
  static PendingSettings readSettings(const char* path);
  int writeSettings(FILE* output, const PendingSettings& settings);
  // Writes bytes to the output; a short write is remembered for writeBundle.
  void put(FILE* output, const char* data, std::size_t size);
  void put(FILE* output, const std::string& text) { put(output, text.data(), text.size()); }

  Log* _log;
  std::set<uint32_t> _written;                  // serials whose settings block is written
  PeakList _peaks;                              // peaks of every waveform block written
  std::list<PendingSettings> _pendingSettings;  // settings files met, oldest first
  bool _outputFailed = false;                   // a write to the output failed
};

// The element of one "key=value" settings line, or false when the line is
// not one or its plain "<key>value</key>" form would pass 198 characters.
bool settingToXml(const char* line, std::string& out);
