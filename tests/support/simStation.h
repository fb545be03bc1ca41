#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/RecorderSim.h"
#include "support/TempDir.h"
#include "support/utcTm.h"
#include "support/waitFor.h"

// What the whole-process tests share about the recorder they play: its
// names, its minute files as it would serve them from its card, and a
// thread streaming its live records.

// The wall clock in µs: what live records are stamped by.
inline int64_t wallMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string utcText(time_t t, const char* format) {
  tm parts{};
  gmtime_r(&t, &parts);
  char out[128];
  std::strftime(out, sizeof out, format, &parts);
  return out;
}

// The properties of a hub that listens for recorders on port alone.
inline std::string portProps(int port) {
  return "portlow=" + std::to_string(port) + "\nporthigh=" + std::to_string(port) + "\n";
}

// A connection to the hub's recorder port once it listens, trying every
// 250 ms for at most seconds; -1 when none came.
inline int connectWithin(int port, double seconds) {
  int fd = -1;
  waitFor([&] { return (fd = recorderSim::Recorder::connectTcp(port)) >= 0; }, seconds,
          std::chrono::milliseconds(250));
  return fd;
}

struct TimedRecord {
  std::vector<uint8_t> bytes;
  int64_t start;  // µs
  int64_t end;    // µs, where the channel's next record starts
};

// One recorder's station and the recording its records are made from.
struct SimStation {
  uint32_t serial;
  std::string station;
  std::string network;
  std::string location;
  int rate;
  std::vector<std::string> channels;
  std::string recording = "mseed/IU.COLA.00.LH123.steim2.512.mseed";

  // "STATION.serial", as the hub names the recorder's folders.
  std::string id() const {
    char out[32];
    std::snprintf(out, sizeof out, "%s.%08x", station.c_str(), serial);
    return out;
  }

  recorderSim::RecordFeed feed(int64_t startMicros) const {
    return recorderSim::RecordFeed(sharedDataDir() + recording, rate, startMicros, channels, network, station,
                                   location);
  }

  // The recorder's own file of minute m.
  std::string minuteName(time_t m) const {
    return utcText(m, "/data/%Y/%m/%d/%H/%Y-%m-%d %H%M 00 ") + station + ".ms";
  }

  // The minute a recorder file name stands for; 0 when it names none.
  time_t minuteOf(const std::string& name) const {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    if (std::sscanf(name.c_str(), "/data/%*d/%*d/%*d/%*d/%d-%d-%d %2d%2d", &year, &month, &day, &hour, &minute) !=
        5) {
      return 0;
    }
    const time_t m = utcSeconds(year, month, day, hour, minute, 0);
    return minuteName(m) == name ? m : 0;
  }

  // The records the recorder holds for minute m: each channel from the
  // minute's first second on, as long as a record starts within the minute,
  // in time order across the channels.
  std::vector<TimedRecord> minuteRecords(time_t m) const {
    recorderSim::RecordFeed f = feed(static_cast<int64_t>(m) * 1000000);
    std::vector<TimedRecord> out;
    const int64_t limit = (static_cast<int64_t>(m) + 60) * 1000000;
    for (;;) {
      std::size_t next = 0;
      for (std::size_t c = 1; c < channels.size(); ++c) {
        if (f.nextStart(c) < f.nextStart(next)) next = c;
      }
      if (f.nextStart(next) >= limit) return out;
      TimedRecord r;
      r.start = f.nextStart(next);
      r.bytes = f.take(next);
      r.end = f.nextStart(next);
      out.push_back(std::move(r));
    }
  }

  // The recorder's file of minute m, byte for byte.
  std::string minuteBytes(time_t m) const {
    std::string bytes;
    for (const TimedRecord& r : minuteRecords(m)) bytes.append(r.bytes.begin(), r.bytes.end());
    return bytes;
  }

  // The settings the recorder answers with: its names and rate, each of its
  // channels stored and sent, a place and a sensor.
  std::map<std::string, std::string> settings() const {
    std::map<std::string, std::string> values = {
        {"sitename", station}, {"network_code", network},   {"build_number", "4600"},
        {"location_id", location}, {"sampling_rate", std::to_string(rate)}, {"lat", "46.5"},
        {"long", "7.25"},      {"alt", "812"},             {"sensor_name", "SIM3"},
        {"unit", "V"}};
    for (std::size_t c = 0; c < 4; ++c) {
      const char* on = c < channels.size() ? "1" : "0";
      values["storing_chan[" + std::to_string(c) + "]"] = on;
      values["tele_chan[" + std::to_string(c) + "]"] = on;
    }
    return values;
  }

  // The hub's mirror of those settings, as download/<id>/settings.ss holds it
  // once a session has asked them.
  std::string settingsMirror() const {
    std::string text = "\"format\"=\"quarnelmeta\"\n";
    for (const auto& kv : settings()) text += "\"" + kv.first + "\"=\"" + kv.second + "\"\n";
    return text;
  }

  // The archive-1 zip of minute m under the default minute template.
  std::string minuteZipPath(const std::string& work, time_t m) const {
    return work + "/archive/" + station + utcText(m, "/%Y/%m/%d/%H/%Y%m%d_%H%M_") + station + ".ms.zip";
  }
};

// Streams a station's live records from a start on, each once its last
// sample is past, as a recorder does, until stopped.
class LiveStream {
 public:
  LiveStream(recorderSim::Recorder& recorder, const SimStation& station, int64_t startMicros)
      : _feed(station.feed(startMicros)) {
    _thread = std::thread([this, &recorder] {
      while (!_stop.load()) {
        const int64_t now = wallMicros();
        for (std::size_t c = 0; c < _feed.channelCount(); ++c) {
          if (_feed.nextEnd(c) <= now) recorder.send(recorderSim::kTypeMinSeed, _feed.take(c));
        }
        waitFor([this] { return _stop.load(); }, 0.2, std::chrono::milliseconds(20));
      }
    });
  }
  ~LiveStream() { stop(); }
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;
  void stop() {
    _stop.store(true);
    if (_thread.joinable()) _thread.join();
  }

 private:
  recorderSim::RecordFeed _feed;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};
