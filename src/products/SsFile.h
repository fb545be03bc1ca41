#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "link/SettingsMirror.h"
#include "shared/JsonFile.h"

class Log;
struct ChannelNames;

// One peak reading of the recorder, from a "last_peak 0" or "last_peak 1"
// text: "<value> <channel> <%Y-%m-%d %H%M %S>".
struct LastPeak {
  static constexpr std::size_t kChannelSize = 8;  // 7 characters

  void clear();
  // Fills the entry from the text; false, and the entry cleared, when the
  // value, the channel or the time is missing.
  bool parse(const char* text);

  float value = 0.0f;
  char channel[kChannelSize] = {};
  uint32_t time = 0;  // seconds since 1970, UTC
};

// The hub's copy of one recorder's settings and health values: every
// setting as text in the key map, mirrored on disk as "settings.ss" in the
// recorder's download folder, plus typed fields that extract() refreshes
// from the map for the rest of the hub.
//
// Text values may end in " (ro)" (read-only on the recorder): the map and
// the written file keep it, getString() cuts it off.
//
// No lock: one session's thread, or the thread that built a short-lived
// one, uses an object.
class SsFile : public JsonFile, public SettingsMirror {
 public:
  static constexpr int kBufferSize = 30000;         // raw text buffer of the base
  static constexpr int kMaxReplyLength = 79;        // longest "key=value" reply accepted
  static constexpr std::size_t kSerialSize = 20;    // 19 characters
  static constexpr std::size_t kShortTextSize = 8;  // unit, site name, network: 7 characters
  static constexpr int kPeaks = 2;

  // Holds only "format" = "quarnelmeta", which is written first; the
  // changed flag stays false.
  SsFile();
  ~SsFile() override;

  bool set(const std::string& key, const std::string& value) override;  // as the base
  // A "key=value" reply: refused (false) at 80 characters or more, or when
  // the line is not a key/value line. The value "nil" erases the key without
  // touching the changed flag; any other value is stored through set().
  bool parseLine(const char* line) override;
  bool writeKey(FILE* file, const std::string& key) override;  // as the base
  // The "serial" value always goes inside double quotes, all digits or not.
  bool writePair(FILE* file, const std::string& key, const char* value) override;
  // Every second call may answer the changed flag; the others answer false.
  bool shouldWrite() override;
  // The base lookup, then the copy is cut at the first " (ro)" when it holds
  // one and is at least 6 characters long.
  virtual bool getString(const std::string& key, char* buffer, int size) const;
  // Writes "<folder>/<name>.ss" holding only the lines of "format",
  // "sitename", "serial" and name, without comments. False when name is not
  // a safe file name, the path would be over 127 characters or the file
  // cannot be written.
  virtual bool writeMinimal(const char* folder, const char* name);

  // JsonFile::load(); when the whole file fitted, the buffer is parsed once
  // more and extract() runs. Returns the load's result.
  bool load(const std::string& path);
  // Refreshes the typed fields from the map.
  void extract();

  // Writes the mirror to "<downloadDir><folder>/settings.ss" and logs
  // "Writing %s" to log (when given) before the write. Nothing is written
  // for a folder under 10 characters; a folder that is not a safe file name,
  // or a path over 199 characters, is refused with a line on log. True when
  // the file was written.
  bool writeSettings(const char* folder, Log* log);
  // Writes the StationXML response document "<root>/response/<sitename>.xml"
  // (root by run mode: the ram disk in mode 2, lxsuiteRoot in modes 1 and 4,
  // else baseDir), and a copy in "/lxsuite/response/" when that folder
  // exists: with force always, else only when the response file is not a
  // regular file. Nothing for an empty site name; a site name that is not a
  // safe file name is refused on the console. True when the response
  // document was written.
  bool writeStationXmlResponse(const ChannelNames& channels, bool force);

  // Whether the recorder has a fourth channel: "ch4_active" is 1 when it
  // reads as a whole number, else the key "location_B_0" exists.
  bool hasChannel4() const;
  // Channels set to be stored ("storing_chan[i]" = 1) and sent live
  // ("tele_chan[i]" = 1) among 3 or 4, plus one for the summed channel
  // ("storing_vsum", "tele_vsum"): 0 to 5.
  int storingChannelCount() const;
  int teleChannelCount() const;
  // Whether the mirror says which channels are sent live at all: one of
  // the "tele_" switches above reads as a whole number. A mirror not yet
  // loaded, or not yet polled for them, does not.
  bool givesTeleChannels() const;

  const char* getSerialText() const { return _serial; }
  uint32_t getSerialNumber() const { return _serialNumber; }
  int getBuildNumber() const override { return _buildNumber; }  // -1 until known
  float getGainFactor() const { return _gainFactor; }
  float getGainA0() const { return _gainA0; }
  float getCpv() const { return _cpv; }
  float getSensitivity() const { return _sensitivity; }
  float getSensitivityB() const { return _sensitivityB; }
  float getVSupply() const { return _vSupply; }
  float getTemperature() const { return _temperature; }
  int getSats() const { return _sats; }
  float getLongitude() const { return _longitude; }
  float getLatitude() const { return _latitude; }
  float getAltitude() const { return _altitude; }
  float getCardFreePc() const { return _cardFreePc; }
  // Copy the field into buffer, cut at size - 1 characters; false when cut.
  bool getUnit(char* buffer, std::size_t size) const;
  bool getUnitB(char* buffer, std::size_t size) const;
  bool getSiteName(char* buffer, std::size_t size) const;
  bool getNetworkCode(char* buffer, std::size_t size) const;
  // Entry i (0 or 1) of the last peaks; 0 or "" for any other i.
  float getLastPeakValue(int i) const;
  const char* getLastPeakChannel(int i) const;
  uint32_t getLastPeakTime(int i) const;

 private:
  // The number "<prefix>_chan[i]" = 1 over the channels, plus "<prefix>_vsum" = 1.
  int channelCount(const char* prefix) const;

  char _serial[kSerialSize] = {};
  float _gainFactor = 1.0f;    // 2 to the power "gain" (0..6), else 1
  uint32_t _serialNumber = 0;  // _serial read as hexadecimal
  int _buildNumber = 0;        // firmware build; -1 after extract() without one
  float _gainA0 = 0.0f;
  float _cpv = 0.0f;           // counts per volt
  float _sensitivity = 0.0f;   // volts per unit of the main sensor
  float _sensitivityB = 0.0f;  // volts per unit of the O channel
  char _unit[kShortTextSize] = {};
  char _unitB[kShortTextSize] = {};
  char _siteName[kShortTextSize] = {};
  char _networkCode[kShortTextSize] = {};
  int _writeCountdown = 1;  // shouldWrite() calls until the next real answer
  float _vSupply = 0.0f;  // volts
  float _temperature = 0.0f;
  int _sats = 0;
  float _longitude = 0.0f;
  float _latitude = 0.0f;
  float _altitude = 0.0f;
  float _cardFreePc = 0.0f;
  LastPeak _lastPeaks[kPeaks];
};
