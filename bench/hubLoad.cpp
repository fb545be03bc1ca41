// Load generator: N simulated recorders stream 3 channels at 100 samples/s
// in real time into the real hub, for a few minutes. Reports the hub's CPU
// time per recorder, the ACK round trip (median, p99) and the lag from a
// minute's end to its zip. A tool, not a test:
//
//   build/plain/bench/hubLoad <recorders> [seconds]
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/HubProcess.h"
#include "support/RecorderSim.h"
#include "support/TempDir.h"

namespace {

using recorderSim::Recorder;
using recorderSim::RecordFeed;

// Wall-clock microseconds since the epoch, the scale the feeds' start and the run's deadline use;
// the zips' modification times are compared against it only in whole seconds.
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// If the file cannot be opened, nothing is written and no error is reported.
void writeText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Every zip under dir with the Unix time of its minute, read from the
// "YYYYMMDD_HHMM" in its name, and its modification time.
void findZips(const std::string& dir, std::vector<std::pair<time_t, time_t>>& out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      findZips(path, out);
      continue;
    }
    // Only names ending in ".zip" whose first 13 characters parse as YYYYMMDD_HHMM count. timegm
    // reads that as UTC, so a name beginning "20230407_1234" yields the start of minute 12:34:00.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".zip") != 0) continue;
    tm t{};
    if (name.size() < 13 || strptime(name.substr(0, 13).c_str(), "%Y%m%d_%H%M", &t) == nullptr) continue;
    out.emplace_back(timegm(&t), st.st_mtime);
  }
  closedir(d);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  // Nearest rank by truncation, index floor(p·(n−1)): with 5 values, p 0.99 gives index 3 and p
  // 1.0 the last. An empty list gives -1, which is printed as is.
  const std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int recorders = argc > 1 ? std::atoi(argv[1]) : 10;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 180;
  // The cap of 9999 keeps station codes "L0000" to "L9999" within the 6-byte buffer, terminator
  // included.
  if (recorders < 1 || recorders > 9999 || seconds < 10) {
    std::fprintf(stderr, "usage: hubLoad <recorders 1..9999> [seconds >= 10]\n");
    return 2;
  }
  char dirTemplate[] = "/tmp/qhloadXXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string work = dirTemplate;
  mkdir((work + "/settings").c_str(), 0777);
  const int port = HubProcess::freeLoopbackPort();
  // portlow and porthigh are set to the same free port, so the hub listens where the probe and
  // recorders connect.
  writeText(work + "/settings/quarnelhub.props",
            "portlow=" + std::to_string(port) + "\nporthigh=" + std::to_string(port) + "\n");
  HubProcess hub(work, work + "/output.txt");

  int probe = -1;
  // Up to 500 tries, 20 ms apart (about 10 s), for the hub to accept a connection.
  for (int i = 0; i < 500 && probe < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    probe = Recorder::connectTcp(port);
  }
  if (probe < 0) {
    std::fprintf(stderr, "hub does not listen on %d\n", port);
    return 1;
  }
  ::close(probe);

  const std::string data = sharedDataDir() + "mseed/IU.COLA.00.LH123.steim2.512.mseed";
  const int64_t start = nowMicros();
  std::vector<std::unique_ptr<Recorder>> links;
  std::vector<std::unique_ptr<RecordFeed>> feeds;
  for (int i = 0; i < recorders; ++i) {
    const int fd = Recorder::connectTcp(port);
    if (fd < 0) {
      std::fprintf(stderr, "recorder %d cannot connect\n", i);
      return 1;
    }
    // Recorder ids run 0x01000001 + i, one per simulated recorder, each with its own station code.
    links.push_back(std::make_unique<Recorder>(fd, 0x01000001u + static_cast<uint32_t>(i)));
    char station[6];
    std::snprintf(station, sizeof station, "L%04d", i);
    feeds.push_back(std::make_unique<RecordFeed>(data, 100, start, std::vector<std::string>{"HHZ", "HHE", "HHN"},
                                                 "XX", station));
  }
  for (auto& l : links) {
    if (!l->waitLinked(30)) {
      std::fprintf(stderr, "a recorder was not linked\n");
      return 1;
    }
  }
  // The CPU baseline is taken only after every recorder is linked, so the figure leaves out
  // start-up and linking.
  const double cpuStart = hub.cpuSeconds();
  const int64_t end = start + static_cast<int64_t>(seconds) * 1000000;
  long sent = 0;
  while (nowMicros() < end) {
    const int64_t now = nowMicros();
    for (int i = 0; i < recorders; ++i) {
      for (std::size_t c = 0; c < feeds[i]->channelCount(); ++c) {
        // A record goes out once its end time has passed, so data arrives no faster than real
        // time; the 10 ms sleep sets how often this is polled.
        if (feeds[i]->nextEnd(c) > now) continue;
        links[i]->send(recorderSim::kTypeMinSeed, feeds[i]->take(c));
        ++sent;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double cpu = hub.cpuSeconds() - cpuStart;
  std::vector<double> trips;
  for (auto& l : links) {
    for (const auto& a : l->acks()) {
      // ACKs with a negative round trip are left out of the percentiles.
      if (a.roundTripMs >= 0) trips.push_back(a.roundTripMs);
    }
  }
  for (auto& l : links) l->hangUp();
  // The last minutes are finished when their sessions end.
  std::this_thread::sleep_for(std::chrono::seconds(45));
  std::vector<std::pair<time_t, time_t>> zips;
  findZips(work + "/archive", zips);
  std::vector<double> lags;
  // Lag is the zip's modification time minus its minute's end: a zip written at 12:35:20 for
  // minute 12:34 counts 20 s.
  for (const auto& z : zips) lags.push_back(static_cast<double>(z.second - (z.first + 60)));

  // The empty "shutdown" file asks the hub to stop; its exit is awaited for up to 40 s.
  writeText(work + "/shutdown", "");
  const int status = hub.waitForExit(std::chrono::seconds(40));
  std::printf("recorders %d, %d s, %ld records sent\n", recorders, seconds, sent);
  // Example: 18 s of hub CPU for 10 recorders over 180 s prints 1.800 s each, 1.00 % of one core.
  std::printf("hub CPU per recorder: %.3f s in %d s (%.2f %% of one core)\n", cpu / recorders, seconds,
              100.0 * cpu / recorders / seconds);
  std::printf("ACK round trip: median %.2f ms, p99 %.2f ms (%zu ACKs)\n", percentile(trips, 0.5),
              percentile(trips, 0.99), trips.size());
  std::printf("minute end to zip: median %.0f s, max %.0f s (%zu zips)\n", percentile(lags, 0.5),
              percentile(lags, 1.0), lags.size());
  std::printf("hub exit status %d; work folder %s\n", status, work.c_str());
  return 0;
}
