// The gap table's setDataTime, which the archive calls for every buffered
// record under the table's one mutex, and the minute-file path of a record.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "archive/GapsTable.h"
#include "naming/ArchiveFile.h"
#include "shared/calendar.h"
#include "shared/fixedText.h"
#include "shared/hubGlobals.h"
#include "shared/printing.h"

namespace {

// A fresh folder for the run; the base folder points there, without a
// "time/" folder, so no gaps file is read or written.
const std::string& benchFolder() {
  static const std::string folder = [] {
    char pattern[] = "/tmp/qhbench.XXXXXX";
    const char* made = mkdtemp(pattern);
    return std::string(made != nullptr ? made : "/tmp") + "/";
  }();
  return folder;
}

std::vector<std::string> recorderIds() {
  std::vector<std::string> ids;
  for (int i = 0; i < GapsTable::kSlots; ++i) {
    char id[Gaps::kIdSize];
    formatCut(id, sizeof id, "ST%03d.%08x", i, 0x01000000 + i);
    ids.emplace_back(id);
  }
  return ids;
}

// One table for every thread, its 200 slots all in use; it lives until the
// process ends, as the hub's own does.
GapsTable& fullTable() {
  static GapsTable* table = [] {
    copyCut(baseDir, benchFolder().c_str());
    printFlag.store(0);
    auto* t = new GapsTable();
    for (const std::string& id : recorderIds()) t->setDataTime(id.c_str(), 1700000000);
    return t;
  }();
  return *table;
}

// Every thread reports data times for all 200 recorders in turn.
void setDataTimeFullTable(benchmark::State& state) {
  GapsTable& table = fullTable();
  static const std::vector<std::string> ids = recorderIds();
  std::size_t next = static_cast<std::size_t>(state.thread_index()) * 7;
  time_t t = 1700000000;
  for (auto _ : state) {
    table.setDataTime(ids[next % ids.size()].c_str(), ++t);
    next += 13;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(setDataTimeFullTable)->Threads(1)->Threads(8)->UseRealTime();

// The minute path of a record with tracking on, as the archive asks for
// it: arg 0 composes only (makePath), arg 1 also creates the folders
// (getPathAtTime), one new second per call.
void minutePath(benchmark::State& state) {
  ArchiveFile archive;
  archive.setTemplate((benchFolder() + "archive/%S/%Y/%M/%D/%H/%Y%M%D_%H%m_%S").c_str());
  const bool withFolders = state.range(0) == 1;
  char out[ArchiveFile::kPathSize];
  time_t t = 1700000000;
  for (auto _ : state) {
    ++t;
    if (withFolders) {
      archive.getPathAtTime(out, sizeof out, "XX", "ABCDE", 0x01000abc, t, 0, ".ms", true);
    } else {
      tm utc;
      gmtimeSafe(&utc, t);
      archive.makePath(out, sizeof out, "XX", "ABCDE", 0x01000abc, utc, 0, ".ms", true);
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(minutePath)->Arg(0)->Arg(1);

}  // namespace
