// Link frames per second: parsing 512-byte MINSEED frames out of a
// transport's ring, and writing them.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "link/MorvathPacket.h"
#include "link/PacketReaderWriter.h"
#include "shared/IO.h"
#include "shared/Log.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/hubGlobals.h"
#include "shared/printing.h"

namespace {

constexpr uint32_t kRecorder = 0x01000001;

// A transport without a device: the benchmark puts bytes straight into the
// ring as the read thread would, and writes go nowhere.
class MemoryIO : public IO {
 public:
  MemoryIO() { _connected.store(true); }
  ~MemoryIO() override { IO::close(); }
  bool isConnected() override { return true; }
  int write(const uint8_t*, int n) override { return n; }
  int bytesAvailable() override { return 0; }
  int readRaw(uint8_t*, int) override { return 0; }
  int startReadThread() override { return 0; }
};

// The shared recordings lie beside the checkout (QH_SHARED_DATA overrides).
std::string sharedDataDir() {
  if (const char* dir = std::getenv("QH_SHARED_DATA")) return std::string(dir) + "/";
  const std::string source = __FILE__;
  return source.substr(0, source.rfind("/bench/")) + "/../shared/data/";
}

// The records of one recording, or one of zeros when it is missing.
std::vector<std::vector<uint8_t>> records() {
  std::vector<std::vector<uint8_t>> out;
  std::ifstream in(sharedDataDir() + "mseed/IU.COLA.00.LHZ.steim2.512.mseed", std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t at = 0; at + 512 <= all.size(); at += 512) {
    out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                     all.begin() + static_cast<std::ptrdiff_t>(at + 512));
  }
  if (out.empty()) out.emplace_back(512, 0);
  return out;
}

// As many whole MINSEED frames as the ring holds, back to back.
std::vector<uint8_t> ringOfFrames() {
  MemoryIO sink;
  PacketReaderWriter writer;
  writer.init(kRecorder, &sink, nullptr);
  std::vector<uint8_t> stream;
  const auto recs = records();
  uint8_t seq = 0;
  while (stream.size() + 533 <= IO::kRingCapacity - 1) {
    MorvathPacket p;
    const auto& rec = recs[seq % recs.size()];
    p.setData(kPacketMinSeed, kRecorder, 1, seq++, rec.data(), static_cast<int>(rec.size()));
    writer.write(p);  // stamps the ids and the check
    uint8_t head[kFrameHeaderSize];
    p.encodeHeader(head);
    stream.insert(stream.end(), head, head + sizeof head);
    stream.insert(stream.end(), p.payload.get(), p.payload.get() + p.payloadLen);
    for (int i = 0; i < 4; ++i) stream.push_back(static_cast<uint8_t>(p.check >> (8 * i)));
  }
  return stream;
}

// Logs into a fresh folder under /tmp while a benchmark runs.
class BenchBase {
 public:
  BenchBase() {
    copyCut(_saved, baseDir);
    char dir[] = "/tmp/qhbench.XXXXXX";
    if (mkdtemp(dir) != nullptr) formatCut(baseDir, sizeof baseDir, "%s/", dir);
    copyCut(_dir, baseDir);
    printFlag.store(0);
  }
  ~BenchBase() {
    removeTree(_dir);
    copyCut(baseDir, _saved);
  }

 private:
  char _saved[sizeof baseDir];
  char _dir[sizeof baseDir];
};

void readFrames(benchmark::State& state, Log* log) {
  printFlag.store(0);
  const std::vector<uint8_t> stream = ringOfFrames();
  MemoryIO io;
  PacketReaderWriter reader;
  reader.init(0x00000001, &io, log);
  MorvathPacket pkt;
  int64_t frames = 0;
  for (auto _ : state) {
    if (io.available() == 0) io.put(stream.data(), static_cast<uint32_t>(stream.size()));
    if (reader.read(pkt, false) != 1) {
      state.SkipWithError("a frame did not read");
      break;
    }
    ++frames;
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(frames * 533);
}

void BM_ReadMinSeedFrames(benchmark::State& state) {
  readFrames(state, nullptr);
}
BENCHMARK(BM_ReadMinSeedFrames);

// With the session's Log at verbosity 0: a short "R" trace line per frame.
void BM_ReadMinSeedFramesLogged(benchmark::State& state) {
  BenchBase base;
  Log log("bench");
  readFrames(state, &log);
}
BENCHMARK(BM_ReadMinSeedFramesLogged);

void BM_WriteMinSeedFrames(benchmark::State& state) {
  MemoryIO io;
  PacketReaderWriter writer;
  writer.init(0x00000001, &io, nullptr);
  const auto recs = records();
  MorvathPacket pkt;
  pkt.setData(kPacketMinSeed, 0, 0, 0, recs[0].data(), 512);
  int64_t frames = 0;
  for (auto _ : state) {
    pkt.seq = static_cast<uint8_t>(frames);
    if (writer.write(pkt) != 1) {
      state.SkipWithError("a frame did not go out");
      break;
    }
    ++frames;
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(frames * 533);
}
BENCHMARK(BM_WriteMinSeedFrames);

// Acknowledgements are most of what the hub writes.
void BM_WriteAcks(benchmark::State& state) {
  MemoryIO io;
  PacketReaderWriter writer;
  writer.init(0x00000001, &io, nullptr);
  int64_t frames = 0;
  for (auto _ : state) {
    if (writer.writeSimple(kPacketAck, kRecorder, static_cast<uint8_t>(frames)) != 1) {
      state.SkipWithError("a frame did not go out");
      break;
    }
    ++frames;
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteAcks);

}  // namespace
