#pragma once

#include <string>

class SsFile;
struct ChannelNames;

// Writes the FDSN StationXML 1.1 document that describes one recorder: one
// network, one station, one channel per recording channel with a positive
// sensitivity, and the averaged summed channel. Values come from the
// recorder's settings (read through SsFile's getters) and from the channel
// codes the archive has seen. Text from the settings is escaped; a number
// the schema would refuse (not finite, or a position out of range) is
// written as 0.
//
// Holds no data and is never made: its operations use only their arguments
// and may run on several threads at once.
class StationXml {
 public:
  StationXml() = delete;
  virtual ~StationXml() = default;

  // The whole document, into out (replacing what it held).
  static void buildStationXml(std::string& out, const SsFile& settings, const ChannelNames& channels);
  // Builds the document and replaces the file at path with it in one step.
  // 1 when written; 0 after printing "NULL StationXML file\n" (null path)
  // or "Cannot write StationXML file %s\n".
  static int writeStationXml(const char* path, const SsFile& settings, const ChannelNames& channels);
  // The same from a stored settings file; a missing one gives a document of
  // defaults.
  static int writeStationXmlFromSs(const char* settingsPath, const char* path, const ChannelNames& channels);
};
