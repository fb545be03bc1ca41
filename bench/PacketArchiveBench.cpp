// Records per second through PacketArchive::addPacket into minute files: a
// recorder of 3 channels at 100 samples per second (one 512-byte record per
// channel and second), into archive 1 alone or archives 1 and 2, with the
// monitor folder off or on. The clock follows the data (one second of data
// per three records), so minutes change, are finished and queue their zip
// jobs as they would live; the jobs themselves are left to the zip
// benchmark and dropped here.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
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
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/printing.h"
#include "support/FakeClock.h"
#include "support/linkFrames.h"
#include "support/recordHeader.h"

namespace {

constexpr time_t kStart = 1680870840;  // 2023-04-07 12:34:00 UTC
constexpr uint32_t kSerial = 0xabcd;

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

  // A real record as 100 samples of one second.
  std::vector<uint8_t> base = sharedRecord("XX.TEST..BHZ.steim1.512.mseed", 0);
  base.resize(512);
  putBe16(base, 30, 100);
  {
    FakeClock clock(static_cast<int64_t>(kStart) * 1000000);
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
        std::vector<uint8_t> r = base;
        restampRecord(r, static_cast<int64_t>(t) * 1000000, 100, "XX", "STA", "", channels[c]);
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
