// Records per second through PacketArchive::addPacket into minute files: a
// recorder of 3 channels at 100 samples per second (one 512-byte record per
// channel and second), into archive 1 alone or archives 1 and 2, with the
// monitor folder off or on. The clock follows the data (one second of data
// per three records), so minutes change, are finished and queue their zip
// jobs as they would live; the jobs themselves are left to the zip
// benchmark and dropped here.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/GapsTable.h"
#include "archive/PacketArchive.h"
#include "archive/ZipWorker.h"
#include "link/MorvathPacket.h"
#include "products/Trigger.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "shared/fixedText.h"
#include "shared/global.h"
#include "shared/hubGlobals.h"

namespace {

constexpr time_t kStart = 1680870840;  // 2023-04-07 12:34:00 UTC
constexpr uint32_t kSerial = 0xabcd;

class DataClock : public Clock {
 public:
  DataClock() { _previous = setClock(this); }
  ~DataClock() override { setClock(_previous); }
  int64_t nowMicros() override { return _now.load(); }
  void sleepMicros(int64_t micros) override { _now.fetch_add(micros > 0 ? micros : 0); }
  void setSeconds(time_t t) { _now.store(static_cast<int64_t>(t) * 1000000); }

 private:
  Clock* _previous = nullptr;
  std::atomic<int64_t> _now{0};
};

std::string sharedDataDir() {
  if (const char* dir = std::getenv("QH_SHARED_DATA")) return std::string(dir) + "/";
  const std::string source = __FILE__;
  return source.substr(0, source.rfind("/bench/")) + "/../shared/data/";
}

void put16(std::vector<uint8_t>& r, std::size_t at, int v) {
  r[at] = static_cast<uint8_t>((v >> 8) & 0xFF);
  r[at + 1] = static_cast<uint8_t>(v & 0xFF);
}

// A real record re-stamped: channel, start second, 100 samples at 100 sps.
std::vector<uint8_t> record(const std::vector<uint8_t>& base, const char* channel, time_t t) {
  std::vector<uint8_t> r = base;
  for (int i = 0; i < 5; ++i) r[8 + i] = static_cast<uint8_t>(i < 3 ? "STA"[i] : ' ');
  r[13] = r[14] = ' ';
  for (int i = 0; i < 3; ++i) r[15 + i] = static_cast<uint8_t>(channel[i]);
  r[18] = 'X';
  r[19] = 'X';
  tm when;
  gmtime_r(&t, &when);
  put16(r, 20, when.tm_year + 1900);
  put16(r, 22, when.tm_yday + 1);
  r[24] = static_cast<uint8_t>(when.tm_hour);
  r[25] = static_cast<uint8_t>(when.tm_min);
  r[26] = static_cast<uint8_t>(when.tm_sec);
  r[27] = 0;
  put16(r, 28, 0);
  put16(r, 30, 100);
  put16(r, 32, 100);
  put16(r, 34, 1);
  r[40] = r[41] = r[42] = r[43] = 0;
  return r;
}

void quiet(char*) {}

void BM_AddPacket(benchmark::State& state) {
  const bool both = state.range(0) != 0;
  const bool monitor = state.range(1) != 0;
  printFlag.store(0);
  ms_loginit(quiet, nullptr, quiet, nullptr);
  char savedBase[sizeof baseDir];
  char savedDownload[sizeof downloadDir];
  copyCut(savedBase, baseDir);
  copyCut(savedDownload, downloadDir);
  char dir[] = "/tmp/qharchivebench.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string root = std::string(dir) + "/";
  copyCut(baseDir, root.c_str());
  copyCut(downloadDir, (root + "download/").c_str());

  std::ifstream in(sharedDataDir() + "mseed/XX.TEST..BHZ.steim1.512.mseed", std::ios::binary);
  std::vector<uint8_t> base((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  base.resize(512);
  {
    DataClock clock;
    clock.setSeconds(kStart);
    Log log("bench");
    GapsTable gaps;
    Trigger trigger;
    PacketArchive archive;
    archive.setLog(&log);
    archive.setGaps(&gaps);
    archive.setTrigger(&trigger);
    archive.setZipArchive(true);
    archive.setArchiveTemplates((root + "archive1").c_str(),
                                both ? (root + "archive2").c_str() : "", 0, 0);
    if (monitor) archive.setMonitor((root + "monitor").c_str(), 1000, true);
    const char* channels[3] = {"HHE", "HHN", "HHZ"};
    time_t t = kStart;
    int64_t records = 0;
    for (auto _ : state) {
      state.PauseTiming();
      // One second of data: a packet per channel, the clock one second on.
      MorvathPacket packets[3];
      for (int c = 0; c < 3; ++c) {
        const std::vector<uint8_t> r = record(base, channels[c], t);
        packets[c].setData(kPacketMinSeed, kSerial, 0, 1, r.data(), 512);
      }
      clock.setSeconds(t + 1);
      if (t % 60 == 0) {
        minuteZipWorker.discardQueued();
        if (monitor) archive.monitor().clearDir();  // the viewer takes what it read
      }
      state.ResumeTiming();
      for (MorvathPacket& p : packets) {
        if (archive.addPacket(p) != 1) state.SkipWithError("a record was refused");
      }
      records += 3;
      ++t;
    }
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
    archive.finishSession();
    minuteZipWorker.discardQueued();
  }
  removeTree(root.c_str());
  copyCut(baseDir, savedBase);
  copyCut(downloadDir, savedDownload);
  ms_loginit(nullptr, nullptr, nullptr, nullptr);
}
BENCHMARK(BM_AddPacket)
    ->ArgNames({"archive2", "monitor"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1});

}  // namespace
