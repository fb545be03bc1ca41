/*
 * Turns a recorder's settings and its channel codes into one FDSN StationXML text, and can write
 * that text to a file. buildStationXml first reads every value through SsFile's getters and cleans
 * it with the helpers above: text is cut to a buffer size, non-finite numbers and out-of-range
 * positions become 0, and the settings time is rewritten in ISO form. It then appends the header,
 * an Equipment block that lists the recorder's state as key=value lines, and one Channel for each
 * of the first six slots that has a positive sensitivity. Last comes the averaged summed channel.
 * writeStationXml builds the whole text before it opens the file and swaps it in through
 * ReplacementFile; writeStationXmlFromSs only loads the settings first.
 */
#include "products/StationXml.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "naming/ChannelNames.h"
#include "products/SsFile.h"
#include "shared/calendar.h"
#include "shared/fixedText.h"
#include "shared/Clock.h"
#include "shared/ReplacementFile.h"
#include "shared/hubVersion.h"
#include "shared/printing.h"
#include "shared/xmlEscape.h"

namespace {

constexpr std::size_t kReservedLength = 12000;  // a usual document fits without growing
constexpr int kLargestText = 64;                // the largest text buffer of the key table
constexpr std::size_t kIsoTimeSize = 20;        // "YYYY-MM-DDTHH:MM:SS"
constexpr int kWrittenSlots = 6;                // slots before the summed channel

// A settings text read into a buffer of size bytes (so cut at size - 1);
// "" when absent.
std::string textValue(const SsFile& settings, const char* key, int size) {
  // One byte more than the largest size any caller asks for, and size is capped to it below, so
  // every request stays within the buffer; the zero fill keeps it terminated.
  char buf[kLargestText + 1] = {};
  if (size > kLargestText + 1) size = kLargestText + 1;
  // An absent key gives "" here, and so does a present but empty value; textOr treats the two the
  // same.
  if (!settings.getString(key, buf, size)) return std::string();
  return buf;
}

// The same, with def for an absent or empty value.
std::string textOr(const SsFile& settings, const char* key, int size, const std::string& def) {
  const std::string text = textValue(settings, key, size);
  return text.empty() ? def : text;
}

// The schema's numbers are finite: "nan" and "inf" settings are unknown values.
double finiteOrZero(float v) { return std::isfinite(v) ? static_cast<double>(v) : 0.0; }

// A position as "%.5f" writes it, or 0 (the unknown position, as -1 is) when
// it is not finite or the written value lies outside the schema's range:
// low <= value, and value < high (or <= high when highIncluded).
double position(float v, double low, double high, bool highIncluded) {
  if (v == -1.0f || !std::isfinite(v)) return 0.0;
  char text[64];
  std::snprintf(text, sizeof text, "%.5f", static_cast<double>(v));
  // The range test uses the text printf will write, not v itself: a latitude of 89.999999 prints
  // as 90.00000, fails value < 90 and becomes 0, while a longitude that prints as 180.00000 passes
  // because highIncluded is true for it.
  const double written = std::strtod(text, nullptr);
  const bool below = highIncluded ? written <= high : written < high;
  return written >= low && below ? static_cast<double>(v) : 0.0;
}

// True when count characters starting at index from are all ASCII digits; the caller must make
// sure the text reaches that far, as isoFromSettingsTime does by testing the length first.
bool digitsAt(const char* text, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Reads count characters as a decimal number with no checks, so call it only on a range digitsAt
// accepted; "07" gives 7.
int numberAt(const char* text, int from, int count) {
  int n = 0;
  for (int i = from; i < from + count; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "%Y-%m-%d %H%M %S" (2023-04-07 1234 56) rewritten by position as
// 2023-04-07T12:34:56; false unless the text is exactly that form with a
// real date and time of day.
bool isoFromSettingsTime(const std::string& text, char (&out)[kIsoTimeSize]) {
  const char* t = text.c_str();
  // Length 18 is the whole form: ten characters of date, a space, four digits of hours and
  // minutes, a space, then two digits of seconds. Every separator and digit position is checked
  // before any number is read.
  if (text.size() != 18 || !digitsAt(t, 0, 4) || t[4] != '-' || !digitsAt(t, 5, 2) || t[7] != '-' ||
      !digitsAt(t, 8, 2) || t[10] != ' ' || !digitsAt(t, 11, 4) || t[15] != ' ' || !digitsAt(t, 16, 2)) {
    return false;
  }
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = numberAt(t, 0, 4);
  const int month = numberAt(t, 5, 2);
  const int day = numberAt(t, 8, 2);
  // Year 0 and months 00 or 13 fail here, before month is used to index kDays.
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  // February gets 29 days only in a leap year, so 2023-02-29 fails and 2024-02-29 passes.
  const int days = kDays[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
  if (day > days || numberAt(t, 11, 2) > 23 || numberAt(t, 13, 2) > 59 || numberAt(t, 16, 2) > 59) {
    return false;
  }
  // The 19 written characters plus the terminator fill kIsoTimeSize exactly. For example,
  // "2023-04-07 1234 56" gives its first ten characters, then 12, 34 and 56 taken from offsets 11,
  // 13 and 16.
  std::snprintf(out, sizeof out, "%.10sT%.2s:%.2s:%.2s", t, t + 11, t + 13, t + 16);
  return true;
}

// The creation time: the settings' "time", or the current UTC time when it
// is missing or not a valid "%Y-%m-%d %H%M %S". No zone is added: the
// settings' time is the hub's local time.
void creationTime(const SsFile& settings, char (&out)[kIsoTimeSize]) {
  // Size 21 lets textValue hold up to 20 characters, so a longer setting still fails the exact
  // length test and cannot match on a cut prefix.
  if (isoFromSettingsTime(textValue(settings, "time", 21), out)) return;
  tm now{};
  gmtimeSafe(&now, clockNowSeconds());
  // strftime returns 0 when the text would not fit, as with a year of more than four digits; the
  // document then carries an empty Created.
  if (std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &now) == 0) out[0] = '\0';
}

// What every Channel block shares.
struct Site {
  // These three have already gone through position or finiteOrZero, so they are printed as they
  // stand in both Station and Channel.
  double latitude;
  double longitude;
  double elevation;
  int sampleRate;
  std::string location;      // escaped
  std::string sensorName;    // escaped
  std::string sensorSerial;  // escaped
};

// Appends one response stage with its value given at 1 Hz; appendChannel calls it three times,
// numbered 1 to 3.
void appendStage(std::string& out, const char* id, int number, double value) {
  appendFormat(out,
          "          <Stage resourceId=\"%s\" number=\"%d\">\n"
          "            <StageGain>\n"
          "              <Value>%.6f</Value>\n"
          "              <Frequency>1</Frequency>\n"
          "            </StageGain>\n"
          "          </Stage>\n",
          id, number, value);
}

// Appends one complete Channel element, closing its Response and Channel tags itself, so calls can
// follow one another directly.
void appendChannel(std::string& out, const Site& site, const char* code, const std::string& unit,
                   float voltsPerUnit, float countsPerVolt, float gain, bool summed) {
  const std::size_t len = std::strlen(code);
  const char last = len > 0 ? code[len - 1] : '\0';
  // Orientation comes from the code's last letter: a name ending in E gets azimuth 90, one ending
  // in Z gets dip 90, and all others get 0 for both. The summed channel always gets 0 and 0.
  const double azimuth = !summed && last == 'E' ? 90.0 : 0.0;
  const double dip = !summed && last == 'Z' ? 90.0 : 0.0;
  // Overall sensitivity is the product of the three stage values. For example, 0.5 V per unit
  // times 1000 counts per volt times gain 2 gives 1000.00. A non-finite product is written as 0 by
  // finiteOrZero.
  const float sensitivity = voltsPerUnit * countsPerVolt * gain;
  // The code is escaped here; the location and sensor texts were escaped when Site was filled, so
  // they go in as they are. The sensor name fills both Type and Description.
  appendFormat(out,
          "      <Channel code = \"%s\" locationCode = \"%s\">\n"
          "        <Latitude>%.5f</Latitude>\n"
          "        <Longitude>%.5f</Longitude>\n"
          "        <Elevation>%.1f</Elevation>\n"
          "        <Depth>%.1f</Depth>\n"
          "        <Azimuth>%.1f</Azimuth>\n"
          "        <Dip>%.1f</Dip>\n"
          "        <SampleRate>%d</SampleRate>\n"
          "        <Sensor>\n"
          "          <Type>%s</Type>\n"
          "          <Description>%s</Description>\n"
          "          <SerialNumber>%s</SerialNumber>\n"
          "        </Sensor>\n"
          "        <Response>\n"
          "          <InstrumentSensitivity>\n"
          "            <Value>%.2f</Value>\n"
          "            <Frequency>1</Frequency>\n"
          "            <InputUnits>\n"
          "              <Name>%s</Name>\n"
          "              <Description></Description>\n"
          "            </InputUnits>\n"
          "            <OutputUnits>\n"
          "              <Name>COUNTS</Name>\n"
          "              <Description>Counts</Description>\n"
          "            </OutputUnits>\n"
          "          </InstrumentSensitivity>\n",
          xmlEscape(code).c_str(), site.location.c_str(), site.latitude, site.longitude, site.elevation, 0.0,
          azimuth, dip, site.sampleRate, site.sensorName.c_str(), site.sensorName.c_str(),
          site.sensorSerial.c_str(), finiteOrZero(sensitivity), xmlEscape(unit.c_str()).c_str());
  // Each stage value is cleaned on its own, so one non-finite value zeroes only its own stage.
  appendStage(out, "gain", 1, finiteOrZero(gain));
  appendStage(out, "cpv", 2, finiteOrZero(countsPerVolt));
  appendStage(out, "vpu", 3, finiteOrZero(voltsPerUnit));
  out += "        </Response>\n      </Channel>\n\n";
}

}  // namespace

void StationXml::buildStationXml(std::string& out, const SsFile& settings, const ChannelNames& channels) {
  // Clearing first means a reused string never carries an earlier document.
  out.clear();
  out.reserve(kReservedLength);

  // network_code is read with size 63, so it keeps at most 62 characters, one fewer than the other
  // 64-byte texts.
  const std::string network = textValue(settings, "network_code", 63);
  char created[kIsoTimeSize];
  creationTime(settings, created);
  const std::string station = textValue(settings, "sitename", 64);
  Site site;
  site.location = xmlEscape(textValue(settings, "location_id", 64).c_str());
  // Latitude excludes 90 and longitude includes 180. A missing key reads as 0, the same value an
  // out-of-range one gets.
  site.latitude = position(settings.getFloat("lat", 0.0f), -90.0, 90.0, false);
  site.longitude = position(settings.getFloat("long", 0.0f), -180.0, 180.0, true);
  site.elevation = finiteOrZero(settings.getFloat("alt", 0.0f));
  const std::string serial = textValue(settings, "serial", 64);
  const std::string firmware = textValue(settings, "firmware_version", 64);
  const std::string build = textValue(settings, "build_number", 64);
  const int staltaEnable = settings.getInt("stalta_enable", 0);
  const float sta = settings.getFloat("sta", 0.0f);
  const float lta = settings.getFloat("lta", 0.0f);
  const float staltaThreshold = settings.getFloat("stalta_threshold", 0.0f);
  const float trigLo = settings.getFloat("trig_filt_lo_freq", 0.0f);
  const float trigHi = settings.getFloat("trig_filt_hi_freq", 0.0f);
  const int levelEnable = settings.getInt("level_trigger_enable", 0);
  const float level = settings.getFloat("level_trigger_level", 0.0f);
  const float vSupply = settings.getFloat("v_supply", 0.0f);
  const float temperature = settings.getFloat("temperature", 0.0f);
  const float cardFree = settings.getFloat("card_free_pc", 0.0f);
  const int sats = settings.getInt("sats", 0);
  const std::string cardTotal = textValue(settings, "card_total", 20);
  // A missing cpv is 1, so each channel's sensitivity is then vpu times gain.
  const float cpv = settings.getFloat("cpv", 1.0f);
  // Read as the recorder gives it, but only the never-filled fifth slot
  // would use it: every written channel takes "cpv".
  const float cpvO = settings.getFloat("cpv_chO", cpv);
  site.sampleRate = settings.getInt("sampling_rate", 0);
  // The sensor name falls back from sensor_name to custom_name to "unknown", each step taken for
  // an absent or empty value; size 40 keeps at most 39 characters.
  const std::string sensorName =
      textOr(settings, "sensor_name", 40, textOr(settings, "custom_name", 40, "unknown"));
  site.sensorName = xmlEscape(sensorName.c_str());
  site.sensorSerial = xmlEscape(textOr(settings, "sensor_sn", 22, "unknown").c_str());
  const std::string unit = textValue(settings, "unit", 8);
  // unit_B is the unit of the sensor B channel (a code ending in O); it takes the main unit when
  // absent or empty.
  const std::string unitB = textOr(settings, "unit_B", 8, unit);

  // Every settings text is escaped where it is written, and the numbers are either already cleaned
  // or plain ints.
  appendFormat(out,
          "<?xml version=\"1.1\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
          "<FDSNStationXML xmlns=\"http://www.fdsn.org/xml/station/1\""
          " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" schemaVersion=\"1.1\""
          " xsi:schemaLocation=\"http://www.fdsn.org/xml/station/1"
          " http://www.fdsn.org/xml/station/fdsn-station-1.1.xsd\">\n"
          "  <Source>Quarnelhub</Source>\n"
          "  <Sender>Quarnelhub</Sender>\n"
          "  <Module>quarnelhub v%d</Module>\n"
          "  <ModuleURI></ModuleURI>\n"
          "  <Created>%s</Created>\n"
          "\n"
          "  <Network code=\"%s\">\n"
          "    <TotalNumberStations>1</TotalNumberStations>\n"
          "\n"
          "    <Station code = \"%s\">\n"
          "      <Latitude>%.5f</Latitude>\n"
          "      <Longitude>%.5f</Longitude>\n"
          "      <Elevation>%.1f</Elevation>\n"
          "      <Site>\n"
          "        <Name></Name>\n"
          "      </Site>\n"
          "      <Equipment>\n"
          "        <Type>Seismograph</Type>\n"
          "        <Description>\n",
          kQhVersion, created, xmlEscape(network.c_str()).c_str(), xmlEscape(station.c_str()).c_str(),
          site.latitude, site.longitude, site.elevation);
  // Unlike the positions and sensitivities, these trigger and health floats go out as printf
  // renders them, with no finite check.
  appendFormat(out,
          "          firmware_version=%s\n"
          "          build_number=%s\n"
          "          stalta_enable=%d\n"
          "          sta=%.1f\n"
          "          lta=%.1f\n"
          "          stalta_threshold=%.1f\n"
          "          trig_filt_lo_freq=%.1f\n"
          "          trig_filt_hi_freq=%.1f\n"
          "          level_trigger_enable=%d\n"
          "          level_trigger_level=%.1f\n"
          "          v_supply=%.1f\n"
          "          temperature=%.1f\n"
          "          card_free_pc=%.1f\n"
          "          card_total=%s\n"
          "          sats=%d\n",
          xmlEscape(firmware.c_str()).c_str(), xmlEscape(build.c_str()).c_str(), staltaEnable,
          static_cast<double>(sta), static_cast<double>(lta), static_cast<double>(staltaThreshold),
          static_cast<double>(trigLo), static_cast<double>(trigHi), levelEnable, static_cast<double>(level),
          static_cast<double>(vSupply), static_cast<double>(temperature), static_cast<double>(cardFree),
          xmlEscape(cardTotal.c_str()).c_str(), sats);

  // Counts every named slot, also channels left out below.
  int named = 0;
  // TotalNumberChannels counts named slots across all kSlots, so it can differ from the number of
  // Channel blocks written below.
  for (int i = 0; i < ChannelNames::kSlots; ++i) {
    if (channels.names[i][0] != '\0') ++named;
  }
  appendFormat(out,
          "        </Description>\n"
          "        <Manufacturer>Vellacorp</Manufacturer>\n"
          "        <Model>Zenpo</Model>\n"
          "        <SerialNumber>%s</SerialNumber>\n"
          "      </Equipment>\n"
          "      <CreationDate>2000-01-01T00:00:00</CreationDate>\n"
          "      <TotalNumberChannels>%d</TotalNumberChannels>\n"
          "\n",
          xmlEscape(serial.c_str()).c_str(), named);

  float gainSum = 0.0f;
  float vpuSum = 0.0f;
  int counted = 0;
  // Only the first kWrittenSlots slots are channel candidates; the summed slot is handled after
  // the loop.
  for (int i = 0; i < kWrittenSlots; ++i) {
    const char* code = channels.names[i];
    const std::size_t len = strnlen(code, ChannelNames::kNameSize);
    // Codes shorter than three characters are skipped and do not add to the averages.
    if (len < 3) continue;
    const char last = code[len - 1];
    char sensor = 'A';
    int index = 0;
    // E, N and Z map to sensor A's components 0, 1 and 2. O is sensor B, whose gain key still
    // carries index 0.
    if (last == 'E') {
      index = 0;
    } else if (last == 'N') {
      index = 1;
    } else if (last == 'Z') {
      index = 2;
    } else if (last == 'O') {
      sensor = 'B';
    } else {
      continue;  // no sensitivity key names such a channel
    }
    char key[40];
    if (sensor == 'A') {
      // For example, a code ending in N reads custom_sensitivity_A_1 and gain_A_1, while one
      // ending in O reads custom_sensitivity_B and gain_B_0.
      std::snprintf(key, sizeof key, "custom_sensitivity_%c_%d", sensor, index);
    } else {
      std::snprintf(key, sizeof key, "custom_sensitivity_%c", sensor);
    }
    const float vpu = settings.getFloat(key, 0.0f);
    std::snprintf(key, sizeof key, "gain_%c_%d", sensor, index);
    // A missing gain is 1 and a missing sensitivity is 0.
    const float gain = settings.getFloat(key, 1.0f);
    // Every sensor A channel adds to the averages, including one whose zero sensitivity keeps it
    // out of the document.
    if (sensor == 'A') {
      gainSum += gain;
      vpuSum += vpu;
      ++counted;
    }
    // A channel is written only when its sensitivity is positive; a zero or negative value leaves
    // the slot out.
    if (vpu > 0.0f) {
      appendChannel(out, site, code, sensor == 'B' ? unitB : unit, vpu, i == 4 ? cpvO : cpv, gain, false);
    }
  }
  const char* sum = channels.names[ChannelNames::kSumSlot];
  // The summed channel needs a name of exactly three characters and at least one sensor A channel,
  // which also keeps both divisions off zero. For example, gains 1, 1 and 4 average to 2.
  if (strnlen(sum, ChannelNames::kNameSize) == 3 && counted > 0) {
    appendChannel(out, site, sum, unit, vpuSum / static_cast<float>(counted), cpv,
                  gainSum / static_cast<float>(counted), true);
  }
  out += "    </Station>\n  </Network>\n</FDSNStationXML>\n\n";
}

int StationXml::writeStationXml(const char* path, const SsFile& settings, const ChannelNames& channels) {
  if (path == nullptr) {
    printMsg("NULL StationXML file\n");
    return 0;
  }
  std::string doc;
  // The whole document is built in memory before the file is opened.
  buildStationXml(doc, settings, channels);
  // Outside programs read the response folder, and two recorders may share a
  // site name: readers see the old document or the whole new one.
  ReplacementFile out(path);
  // The chain stops at the first failing step, so a short write skips commit; every failure gives
  // the same message and returns 0.
  if (!out.open() || std::fwrite(doc.data(), 1, doc.size(), out.file()) != doc.size() || !out.commit()) {
    printMsg("Cannot write StationXML file %s\n", path);
    return 0;
  }
  return 1;
}

int StationXml::writeStationXmlFromSs(const char* settingsPath, const char* path,
                                      const ChannelNames& channels) {
  SsFile settings;
  // load's result is not checked; the document is written from whatever the SsFile holds
  // afterwards.
  if (settingsPath != nullptr) settings.load(settingsPath);  // missing: every value takes its default
  return writeStationXml(path, settings, channels);
}
