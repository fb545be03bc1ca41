// Bytes per second through the transports' ring buffer, and from a loopback
// TCP connection into a transport's ring.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "shared/IO.h"
#include "shared/RingBuffer.h"
#include "shared/Socket.h"

namespace {

// One producer thread puts chunks of range(0) bytes into a ring of the
// transports' size while the benchmark thread takes them out in chunks of
// the same size.
void ringProducerToConsumer(benchmark::State& state) {
  const uint32_t chunk = static_cast<uint32_t>(state.range(0));
  constexpr uint64_t kBytesPerIteration = 64ull << 20;  // 64 MiB
  std::vector<uint8_t> in(chunk, 0x5A);
  std::vector<uint8_t> out(chunk);
  for (auto _ : state) {
    RingBuffer<uint8_t> ring(IO::kRingCapacity);
    std::thread producer([&] {
      uint64_t sent = 0;
      while (sent < kBytesPerIteration) {
        const uint32_t n = ring.put(in.data(), chunk);
        if (n == 0) std::this_thread::yield();
        sent += n;
      }
    });
    uint64_t received = 0;
    while (received < kBytesPerIteration) {
      const uint32_t n = ring.take(out.data(), chunk);
      if (n == 0) std::this_thread::yield();
      received += n;
    }
    producer.join();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
}
BENCHMARK(ringProducerToConsumer)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime()->Unit(benchmark::kMillisecond);

// A listening Socket on 127.0.0.1, a plain client socket as the recorder,
// and the accepted Socket as the hub's side.
struct LoopbackLink {
  Socket listener;
  int recorder = -1;
  bool ok = false;

  LoopbackLink() {
    listener.init();
    if (listener.bindAndListen(0, INADDR_LOOPBACK) != 0) return;
    recorder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(listener.getPort());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::connect(recorder, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~LoopbackLink() {
    if (recorder >= 0) ::close(recorder);
  }
  // The recorder sends total bytes in blocks of 16 KiB from its own thread.
  std::thread sendFromRecorder(uint64_t total) {
    return std::thread([this, total] {
      std::vector<uint8_t> block(16384, 0xA5);
      uint64_t sent = 0;
      while (sent < total) {
        const std::size_t n = std::min<uint64_t>(block.size(), total - sent);
        const ssize_t r = ::send(recorder, block.data(), n, MSG_NOSIGNAL);
        if (r <= 0) return;
        sent += static_cast<uint64_t>(r);
      }
    });
  }
};

// As the hub runs: the accepted Socket's read thread moves the bytes into
// the ring (one pass every 5 ms, at most 16384 bytes a pass) and the
// benchmark thread drains the ring as a session would.
void socketThroughReadThread(benchmark::State& state) {
  constexpr uint64_t kBytesPerIteration = 4ull << 20;  // 4 MiB
  LoopbackLink link;
  Socket client;
  if (!link.ok || !link.listener.accept(client)) {
    state.SkipWithError("no loopback connection");
    return;
  }
  std::vector<uint8_t> out(16384);
  for (auto _ : state) {
    std::thread recorder = link.sendFromRecorder(kBytesPerIteration);
    uint64_t received = 0;
    while (received < kBytesPerIteration) {
      const int n = client.readBuf(out.data(), static_cast<int>(out.size()));
      if (n == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      received += static_cast<uint64_t>(n);
    }
    recorder.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
}
BENCHMARK(socketThroughReadThread)->UseRealTime()->Unit(benchmark::kMillisecond);

// A Socket that can be marked connected without starting its read thread,
// so the benchmark can run the read thread's transfer itself.
class UnthreadedSocket : public Socket {
 public:
  void markConnected() { _connected.store(true); }
};

// The transfer alone: fillRing called back to back (no 5 ms pause) by the
// same thread that drains the ring; the ceiling of the socket-to-ring path.
void socketFillRingBackToBack(benchmark::State& state) {
  constexpr uint64_t kBytesPerIteration = 64ull << 20;  // 64 MiB
  LoopbackLink link;
  if (!link.ok) {
    state.SkipWithError("no loopback connection");
    return;
  }
  UnthreadedSocket client;
  static_cast<Socket&>(client) = ::accept4(link.listener.getDescriptor(), nullptr, nullptr, SOCK_CLOEXEC);
  client.markConnected();
  std::vector<uint8_t> out(16384);
  for (auto _ : state) {
    std::thread recorder = link.sendFromRecorder(kBytesPerIteration);
    uint64_t received = 0;
    while (received < kBytesPerIteration) {
      client.fillRing();
      received += static_cast<uint64_t>(client.readBuf(out.data(), static_cast<int>(out.size())));
    }
    recorder.join();
  }
  client.closeSocket();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
}
BENCHMARK(socketFillRingBackToBack)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
