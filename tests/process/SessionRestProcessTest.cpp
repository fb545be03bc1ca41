#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/HubProcess.h"
#include "support/RecorderSim.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/longTests.h"
#include "support/simStation.h"
#include "support/waitFor.h"
#include "support/xmllint.h"
#include "support/zipArchives.h"

// The real hub serving one recorder for a few minutes: what it fetches,
// builds, answers and forwards once the link has been quiet long enough for
// its downloads (120 s). The recorder keeps its minutes as files, answers
// every settings question and streams live records meanwhile. Plain build
// only: it runs for minutes.

namespace {

using recorderSim::Frame;
using recorderSim::Recorder;

const SimStation kSim{0x01000e2e, "SIMR", "XX", "00", 20, {"BHZ", "BHN", "BHE"}};
constexpr std::chrono::milliseconds kPoll{250};

// The questions of one full settings sweep, in the order a recorder is
// asked them.
const char* const kSweepKeys[] = {
    "settings_time", "sitename", "network_code", "build_number", "cpv", "cpv_chO", "custom_sensitivity_A_0",
    "custom_sensitivity_A_1", "custom_sensitivity_A_2", "custom_sensitivity_B", "custom_units", "sensor_name",
    "sensor_sn", "sensor_B_name", "sensor_B_sn", "board_id", "ch4_active", "sensor_internal", "log_level",
    "location_id", "location_id_chO", "sampling_rate", "input_mode", "storing_chan[0]", "storing_chan[1]",
    "storing_chan[2]", "storing_chan[3]", "storing_vsum", "output_nc", "unit_B", "volt_B", "send_mode",
    "tele_chan[0]", "tele_chan[1]", "tele_chan[2]", "tele_chan[3]", "tele_vsum", "firmware_version",
    "settings_version", "current_gain", "gain", "input_mux", "input_mode", "gain_A_0", "gain_A_1", "gain_A_2",
    "gain_B_0", "orientation_B_0", "stalta_enable", "stalta_channel_mask", "stalta_filter_enable", "sta", "lta",
    "stalta_threshold", "trig_filt_lo_freq", "trig_filt_hi_freq", "level_trigger_enable", "level_trigger_level",
    "level_trigger_sensor", "level_trigger2_enable", "level_trigger2_level", "level_trigger2_sensor",
    "custom_name", "custom_input_mode", "custom_input_differential", "custom_cal_enable", "custom_cal_duration",
    "custom_cal_type", "custom_cal_frequency", "custom_self_test_delay", "hpf_enable", "channel_config",
    "connection_mode", "socket_port", "data_server", "connection_apn", "alarm_output_1", "alarm_output_2",
    "alarm_duration", "s_filt", "hist_opt", "low_voltage", "high_temperature", "server_timeout", "v_supply",
    "temperature", "card_free_pc", "card_total", "sats", "unit", "volt", "lat", "long", "alt", "?odir",
    "?last_peak 0", "?last_peak 1"};

// What the recorder reports about itself; the hub's mirror is seeded with
// the same values.
const std::map<std::string, std::string>& recorderSettings() {
  static const std::map<std::string, std::string> values = kSim.settings();
  return values;
}

std::string textOf(const Frame& f) {
  return std::string(f.payload.begin(), f.payload.end());
}

std::vector<std::string> textsOfType(const std::vector<Frame>& frames, uint8_t type) {
  std::vector<std::string> out;
  for (const Frame& f : frames) {
    if (f.type == type) out.push_back(textOf(f));
  }
  return out;
}

// The settings questions among the commands, as the recorder got them.
std::vector<std::string> sweepQuestions(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const std::string& c : commands) {
    if (c.rfind("? \"", 0) == 0 || c == "odir" || c.rfind("last_peak ", 0) == 0) out.push_back(c);
  }
  return out;
}

std::vector<std::string> expectedSweep() {
  std::vector<std::string> out;
  for (const char* key : kSweepKeys) {
    out.push_back(key[0] == '?' ? std::string(key + 1) : "? \"" + std::string(key) + "\"");
  }
  return out;
}

// A reply file as the recorder received it: INFO part, data by index, end.
struct ReplyFile {
  std::string info;
  std::string data;
  std::vector<int> indexes;  // of every part, in arrival order
  bool ended = false;
};

ReplyFile reassemble(const std::vector<Frame>& frames) {
  ReplyFile r;
  for (const Frame& f : frames) {
    if (f.type != recorderSim::kTypeFilPart || f.payload.size() < 2) continue;
    const int index = getLe16(f.payload.data());
    r.indexes.push_back(index);
    const std::string body(f.payload.begin() + 2, f.payload.end());
    if (index == 0) {
      r.info = body;
    } else if (body.empty()) {
      r.ended = true;
    } else {
      r.data += body;
    }
  }
  return r;
}

std::string memberEndingIn(const std::vector<std::string>& names, const std::string& tail) {
  for (const std::string& n : names) {
    if (n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0) return n;
  }
  return "";
}

// The key/value lines of a settings file, double quotes dropped.
std::map<std::string, std::string> settingsPairs(const std::string& text) {
  std::map<std::string, std::string> pairs;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] != '"') continue;
    line.erase(std::remove(line.begin(), line.end(), '"'), line.end());
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) pairs[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return pairs;
}

std::string asText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// One hub, one recorder, one run: the recorder connects with its last
// minute filed 2.5 minutes back and an earlier trigger to report.
//  - backfill: the missing minutes are asked for newest first and filed as
//    zips holding the recorder's bytes;
//  - the trigger's zip at the default trigger-wave path holds the window's
//    records, the trigger record, the settings and a valid StationXML;
//  - the recorder's REQFILE "sites" comes back whole as a SITES reply file;
//  - a command file in the request folder reaches the recorder and goes;
//  - the settings poll asks the whole key table in order.
TEST(SessionRestProcess, QuietLinkBackfillsBuildsAnswersAndPolls) {
  if (!longTestsEnabled()) GTEST_SKIP() << "long whole-process test: plain build only";
  TempDir tmp;
  const std::string work = tmp.file("work");
  const int port = HubProcess::freeLoopbackPort();
  ASSERT_GT(port, 0);

  const int64_t liveStart = wallMicros() - 2000000;
  const time_t liveMinute = static_cast<time_t>(liveStart / 1000000) / 60 * 60;
  // The last minute the hub filed ended 2.5 minutes before the live data:
  // the restart gap runs from the minute before it to the minute after the
  // live start.
  const time_t lastFiled = liveMinute - 150;
  std::vector<time_t> backfill;  // newest first
  for (time_t m = liveMinute + 60; m >= liveMinute - 240; m -= 60) backfill.push_back(m);

  // A trigger seven minutes back, placed so that neither window edge falls
  // on a record boundary (records of the three channels start every few
  // seconds).
  const time_t triggerMinute = liveMinute - 420;
  const std::vector<TimedRecord> triggerRecords = kSim.minuteRecords(triggerMinute);
  time_t trigger = 0;
  for (int second = 20; second < 29 && trigger == 0; ++second) {
    const int64_t from = (static_cast<int64_t>(triggerMinute) + second - 15) * 1000000;
    const int64_t to = (static_cast<int64_t>(triggerMinute) + second + 31) * 1000000;
    const bool onEdge = std::any_of(triggerRecords.begin(), triggerRecords.end(), [&](const TimedRecord& r) {
      return r.start == from || r.end == from || r.start == to || r.end == to;
    });
    if (!onEdge) trigger = triggerMinute + second;
  }
  ASSERT_NE(0, trigger);

  tmp.write("work/settings/quarnelhub.props", portProps(port));
  tmp.write("work/download/" + kSim.id() + "/settings.ss", kSim.settingsMirror());
  tmp.write("work/time/" + kSim.id() + ".last", std::to_string(static_cast<long long>(lastFiled)));
  std::filesystem::create_directories(work + "/transactions/request");

  HubProcess hub(work, tmp.file("output.txt"));
  ASSERT_GT(hub.pid(), 0);
  const int fd = connectWithin(port, 20);
  ASSERT_GE(fd, 0);
  Recorder recorder(fd, kSim.serial);
  recorder.serveFiles([](const std::string& name, std::vector<uint8_t>& bytes) {
    const time_t m = kSim.minuteOf(name);
    if (m == 0) return false;
    const std::string b = kSim.minuteBytes(m);
    bytes.assign(b.begin(), b.end());
    return true;
  });
  recorder.answerSettings(recorderSettings());
  ASSERT_TRUE(recorder.waitLinked(30)) << tmp.read("output.txt");
  LiveStream live(recorder, kSim, liveStart);

  auto questions = [&] { return sweepQuestions(textsOfType(recorder.received(), recorderSim::kTypeCommand)); };
  // The first settings question comes once the session has started.
  ASSERT_TRUE(waitFor([&] { return !questions().empty(); }, 60, kPoll)) << tmp.read("output.txt");
  recorder.send(recorderSim::kTypeTrigger,
                recorderSim::triggerPayload(static_cast<uint32_t>(trigger - kEpoch2000), 250000, 3));
  const std::size_t framesBeforeSites = recorder.received().size();
  recorder.send(recorderSim::kTypeReqFile, {'s', 'i', 't', 'e', 's'});
  const std::string commandFile = work + "/transactions/request/cmd_" + kSim.id().substr(5) + ".txt";
  writeWholeFile(commandFile, "8A status\n");

  const std::string triggerZip = work + "/archive/triggers/" +
                                 utcText(trigger, "%Y/%m/%d/%Y-%m-%d_%H%M_%S_") + kSim.station + ".zip";
  auto requested = [&] {
    std::vector<time_t> minutes;  // distinct, in the order first asked
    for (const std::string& name : textsOfType(recorder.received(), recorderSim::kTypeReqFile)) {
      const time_t m = kSim.minuteOf(name);
      if (m != 0 && std::find(minutes.begin(), minutes.end(), m) == minutes.end()) minutes.push_back(m);
    }
    return minutes;
  };
  auto filed = [&](time_t m) { return pathExists(kSim.minuteZipPath(work, m)); };
  const bool done = waitFor(
      [&] {
        const std::vector<time_t> asked = requested();
        const bool allAsked =
            std::all_of(backfill.begin(), backfill.end(),
                        [&](time_t m) { return std::find(asked.begin(), asked.end(), m) != asked.end(); });
        // The minutes before the live data are the recorder's alone.
        const bool allFiled = std::all_of(backfill.begin() + 2, backfill.end(), filed);
        return allAsked && allFiled && pathExists(triggerZip) && !pathExists(commandFile) &&
               questions().size() >= std::size(kSweepKeys);
      },
      230, std::chrono::seconds(1));
  live.stop();
  const std::vector<Frame> frames = recorder.received();
  const std::vector<std::string> commands = textsOfType(frames, recorderSim::kTypeCommand);
  EXPECT_TRUE(done) << "asked for " << requested().size() << " minutes, trigger zip "
                    << pathExists(triggerZip) << ", command file left " << pathExists(commandFile) << ", "
                    << sweepQuestions(commands).size() << " questions\n"
                    << tmp.read("output.txt");

  {
    SCOPED_TRACE("backfill: the missing minutes, newest first, filed as zips");
    std::vector<time_t> asked;
    for (time_t m : requested()) {
      if (m >= backfill.back()) asked.push_back(m);
    }
    EXPECT_EQ(backfill, asked);
    for (auto m = backfill.begin() + 2; m != backfill.end(); ++m) {
      SCOPED_TRACE(utcText(*m, "%H:%M"));
      const std::string zip = kSim.minuteZipPath(work, *m);
      const std::string ms = memberEndingIn(zipNames(zip), ".ms");
      ASSERT_FALSE(ms.empty()) << zip;
      const std::string served = kSim.minuteBytes(*m);
      const std::string got = zipMember(zip, ms);
      EXPECT_TRUE(served == got) << served.size() << " bytes served, " << got.size() << " filed";
      EXPECT_FALSE(pathExists(zip.substr(0, zip.size() - 4))) << "the minute file stays beside its zip";
    }
  }

  {
    SCOPED_TRACE("trigger zip at the default trigger-wave path");
    const std::vector<std::string> names = zipNames(triggerZip);
    const std::string window = utcText(triggerMinute, "%Y-%m-%d_%H%M_00_") + kSim.station + ".ms";
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), window)) << testing::PrintToString(names);
    std::string expected;
    const int64_t from = (static_cast<int64_t>(trigger) - 15) * 1000000;
    const int64_t to = (static_cast<int64_t>(trigger) + 31) * 1000000;
    for (const TimedRecord& r : triggerRecords) {
      if (r.end >= from && r.start <= to) expected += asText(r.bytes);
    }
    ASSERT_FALSE(expected.empty());
    const std::string got = zipMember(triggerZip, window);
    EXPECT_TRUE(expected == got) << expected.size() / 512 << " records expected, " << got.size() / 512
                                 << " in the window file";
    EXPECT_FALSE(memberEndingIn(names, ".trig.xml").empty()) << testing::PrintToString(names);
    const std::map<std::string, std::string> zipped = settingsPairs(zipMember(triggerZip, "settings.ss"));
    for (const auto& kv : recorderSettings()) {
      const auto it = zipped.find(kv.first);
      EXPECT_TRUE(it != zipped.end() && it->second == kv.second) << kv.first;
    }
    const std::string doc = zipMember(triggerZip, "station.xml");
    ASSERT_FALSE(doc.empty()) << testing::PrintToString(names);
    EXPECT_TRUE(xmlValidatesString(doc, stationXmlSchemaPath()));
  }

  {
    SCOPED_TRACE("REQFILE sites: a SITES reply file");
    const std::vector<Frame> after(frames.begin() + static_cast<std::ptrdiff_t>(framesBeforeSites), frames.end());
    const ReplyFile reply = reassemble(after);
    const std::string sites = tmp.read("work/download/sites");
    ASSERT_FALSE(sites.empty());
    EXPECT_EQ("INFO:bytes=" + std::to_string(sites.size()) + ",filename=sites,type=SITES", reply.info);
    EXPECT_EQ(sites, reply.data);
    EXPECT_TRUE(reply.ended);
    std::vector<int> inOrder;
    for (int i = 0; i < static_cast<int>(reply.indexes.size()); ++i) inOrder.push_back(i);
    inOrder.back() = static_cast<int>(reply.indexes.size());  // the end marker skips the empty read's index
    EXPECT_EQ(inOrder, reply.indexes);
    EXPECT_NE(std::string::npos, sites.find(kSim.id() + ",")) << sites;
  }

  {
    SCOPED_TRACE("a command left in the request folder");
    EXPECT_NE(commands.end(), std::find(commands.begin(), commands.end(), "status"));
    EXPECT_FALSE(pathExists(commandFile));
  }

  {
    SCOPED_TRACE("the settings poll walks the key table");
    std::vector<std::string> asked = sweepQuestions(commands);
    if (asked.size() > std::size(kSweepKeys)) asked.resize(std::size(kSweepKeys));
    EXPECT_EQ(expectedSweep(), asked);
  }

  recorder.hangUp();
  tmp.write("work/shutdown", "");
  EXPECT_EQ(1, hub.waitForExit(std::chrono::seconds(30))) << tmp.read("output.txt");
}
