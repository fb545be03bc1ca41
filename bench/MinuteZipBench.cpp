// Minute zips per minute through saveZip, the zip worker's one job: one
// minute of 3 channels at 100 samples per second (180 records of 512 bytes),
// with 0 and 2 trigger records. The 200 ms pause after each zip member is
// counted by the clock, not slept, so the figures keep the work apart from
// the pauses:
//   work ms/zip    the wall time of one job without its pauses;
//   pause ms/zip   the pauses the job asks for (200 ms per member);
//   zips/min       60,000 ms / (work + pauses): what the one worker sustains.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/ZipJob.h"
#include "archive/minuteFiles.h"
#include "shared/Clock.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/printing.h"
#include "shared/userFolders.h"
#include "support/TempDir.h"

namespace {

constexpr const char* kFolder = "STA.0000abcd";
constexpr int kRecordsPerMinute = 3 * 60;  // 3 channels, one 100-sample record per second each

// Real time for the work; sleeps only counted.
class CountingClock : public Clock {
 public:
  CountingClock() { _previous = setClock(this); }
  ~CountingClock() override { setClock(_previous); }
  int64_t nowMicros() override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleepMicros(int64_t micros) override { _slept += micros; }
  int64_t slept() const { return _slept.load(); }

 private:
  Clock* _previous = nullptr;
  std::atomic<int64_t> _slept{0};
};

// One minute of real records (the recording repeated as needed).
std::string minuteBytes() {
  std::ifstream in(sharedDataDir() + "mseed/IU.COLA.00.LH123.steim2.512.mseed", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.size() < 512) all.assign(512, '\0');
  std::string out;
  for (int i = 0; i < kRecordsPerMinute; ++i) {
    const std::size_t at = (static_cast<std::size_t>(i) * 512) % (all.size() / 512 * 512);
    out.append(all, at, 512);
  }
  return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
  makeDirs(path.c_str(), false);
  std::ofstream(path, std::ios::binary) << bytes;
}

// A base folder, download folder and work root under /tmp while it runs.
class BenchFolders {
 public:
  BenchFolders() {
    copyCut(_savedBase, baseDir);
    copyCut(_savedDownload, downloadDir);
    copyCut(_savedRoot, lxsuiteRoot);
    char dir[] = "/tmp/qhzipbench.XXXXXX";
    if (mkdtemp(dir) != nullptr) _dir = std::string(dir) + "/";
    copyCut(baseDir, _dir.c_str());
    copyCut(downloadDir, (_dir + "download/").c_str());
    copyCut(lxsuiteRoot, (_dir + "lx").c_str());
    printFlag.store(0);
    writeFile(_dir + "download/" + kFolder + "/settings.ss",
              "\"sitename\"=\"STA\"\n\"network\"=\"XX\"\n\"latitude\"=\"47.1\"\n"
              "\"longitude\"=\"8.5\"\n\"elevation\"=\"400\"\n");
  }
  ~BenchFolders() {
    removeTree(_dir.c_str());
    copyCut(baseDir, _savedBase);
    copyCut(downloadDir, _savedDownload);
    copyCut(lxsuiteRoot, _savedRoot);
  }
  const std::string& dir() const { return _dir; }

 private:
  std::string _dir;
  char _savedBase[sizeof baseDir];
  char _savedDownload[sizeof downloadDir];
  char _savedRoot[sizeof lxsuiteRoot];
};

void BM_MinuteZip(benchmark::State& state) {
  BenchFolders folders;
  CountingClock clock;
  const int triggers = static_cast<int>(state.range(0));
  const std::string minute = folders.dir() + "archive/STA/2023-04-07 1234 00 STA.ms";
  const std::string bytes = minuteBytes();
  std::list<std::string> triggerFiles;
  for (int i = 0; i < triggers; ++i) {
    const std::string path =
        folders.dir() + "trig/2023-04-07 1234 " + std::to_string(10 + i) + " STA.xml";
    writeFile(path, "<trigger time=\"2023-04-07T12:34:10Z\" type=\"3 STALTA TRIGGER\"/>\n");
    triggerFiles.push_back(path);
  }
  int64_t zips = 0;
  int64_t workMicros = 0;
  const int64_t sleptBefore = clock.slept();
  for (auto _ : state) {
    state.PauseTiming();
    std::remove((minute + ".zip").c_str());  // each round zips one fresh minute
    writeFile(minute, bytes);
    ZipJob job;
    copyCut(job.path, minute.c_str());
    copyCut(job.folder, kFolder);
    job.serial = 0xabcd;
    job.files = triggerFiles;
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    const bool placed = saveZip(job);
    workMicros += std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
    if (!placed) {
      state.SkipWithError("no zip was placed");
      break;
    }
    ++zips;
  }
  if (zips == 0) return;
  const double n = static_cast<double>(zips);
  const double workMs = static_cast<double>(workMicros) / 1000.0 / n;
  const double pauseMs = static_cast<double>(clock.slept() - sleptBefore) / 1000.0 / n;
  state.counters["work_ms/zip"] = workMs;
  state.counters["pause_ms/zip"] = pauseMs;
  state.counters["zips/min"] = 60000.0 / (workMs + pauseMs);
}
BENCHMARK(BM_MinuteZip)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
