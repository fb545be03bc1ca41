#pragma once

#include <cstddef>
#include <cstdint>

#include "link/MorvathPacket.h"
#include "link/PacketReaderWriter.h"
#include "shared/Clock.h"
#include "shared/Log.h"
#include "support/FakeIO.h"

// One fuzz input: its bytes arrive from a recorder through a fake transport
// and are read packet by packet, as a session would, until none are left.
// Every packet read is traced at every level, read through every typed
// reader and written back, so all code that looks at received bytes runs.
// Shared by the fuzz target and the test that replays kept inputs.

namespace packetReaderFuzz {

// Time stands still but for the reader's own waits, which cost nothing:
// every input starts at 2023-04-07 00:00:00 UTC. Nothing is recorded, so
// millions of inputs use no memory.
class InstantClock : public Clock {
 public:
  int64_t nowMicros() override { return _now; }
  void sleepMicros(int64_t micros) override {
    if (micros > 0) _now += micros;
  }

 private:
  int64_t _now = 1680825600LL * 1000000;
};

// Formats every line, keeps none.
class DiscardLog : public Log {
 public:
  DiscardLog() : Log("fuzz") {}
  void print(const char*, bool) override {}
};

inline void exercisePacket(MorvathPacket& p) {
  char trace[MorvathPacket::kTraceSize];
  for (int level = -1; level <= 2; ++level) p.toString(trace, level);
  p.describeStartFile();
  char station[6], network[3], location[3], channel[4];
  p.getMiniSeedCodes(station, network, location);
  p.getMiniSeedChannel(channel);
  p.getSampleRate();
  p.getStartHpTime();
  p.getStartSeconds2000();
  p.getEndHpTime();
  MSTrace trace2;
  p.getMSRecord(trace2);
  TriggerRecord trigger;
  p.getTrigger(trigger);
  static FilePart part;  // 1 KiB; the fuzz loop is single-threaded
  p.getFilePart(part);
}

inline void readPacketsFrom(const uint8_t* data, std::size_t size) {
  InstantClock clock;
  Clock* previous = setClock(&clock);
  {
    FakeIO io;
    DiscardLog log;
    PacketReaderWriter rw;
    rw.init(0x00000001, &io, &log);
    io.feed(data, size);
    MorvathPacket pkt;
    // Each read takes at least one byte or finds none, so this bounds the loop.
    for (std::size_t i = 0; i <= size + 1; ++i) {
      log.setVerbose(static_cast<int>(i % 4) - 1);
      io.pump();
      const int result = rw.read(pkt, i % 2 == 1);
      exercisePacket(pkt);
      if (result == 1) rw.write(pkt);  // remembers query keys, traces the echo
      if (io.available() == 0 && io.deviceBytes() == 0) break;
    }
  }
  setClock(previous);
}

}  // namespace packetReaderFuzz
