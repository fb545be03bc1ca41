/*
 * Tests RingBuffer<uint8_t> through its put, take, held, room, clear and index accessors, with
 * capacities from 11 to 16385. A ring of capacity N holds at most N-1 bytes. Its indices run from
 * 0 to N-1 and wrap to 0. Tests check single-threaded wrap arithmetic, compare against a plain
 * vector model, and run a two-thread producer/consumer pass.
 */
#include "shared/RingBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Values wrap mod 256, so long runs repeat every 256 bytes; checks rely on position, not on
// distinct values.
std::vector<uint8_t> sequence(uint32_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// Moves the ring's indices to `at` by passing that many bytes through it.
void advanceTo(RingBuffer<uint8_t>& ring, uint32_t at) {
  // The scratch contents do not matter; `at` must not exceed capacity minus one, or put fits fewer
  // bytes and the assert fails.
  std::vector<uint8_t> scratch(at);
  ASSERT_EQ(at, ring.put(scratch.data(), at));
  ASSERT_EQ(at, ring.take(scratch.data(), at));
}

}  // namespace

TEST(RingBuffer, StartsEmptyAndZeroFilled) {
  // Capacity 16385 gives room 16384: one slot stays unused so a full ring differs from an empty
  // one.
  RingBuffer<uint8_t> ring(16385);
  EXPECT_EQ(0u, ring.held());
  EXPECT_EQ(16384u, ring.room());
  EXPECT_TRUE(ring.empty());
  // The 0xEE sentinel shows that a failed take leaves its output untouched.
  uint8_t b = 0xEE;
  EXPECT_FALSE(ring.take(&b));
  EXPECT_EQ(0xEE, b);
  EXPECT_EQ(0u, ring.readIndex());
  EXPECT_EQ(0u, ring.writeIndex());
}

TEST(RingBuffer, WrapsAtTheEndOfTheBlock) {
  struct Row {
    const char* why;
    uint32_t start;       // where both indices stand before the write
    uint32_t count;
    uint32_t writeAfter;
  };
  // Indices wrap mod 16385: 16380+10 = 16390 gives 5, 16380+5 gives 0, 16384+16384 = 32768 gives
  // 16383.
  const Row rows[] = {
      {"ten bytes from 16380: five at the end, five at the start", 16380, 10, 5},
      {"ending exactly on the last slot leaves the index at 0", 16380, 5, 0},
      {"starting at 0 does not wrap", 0, 10, 10},
      {"a full ring's worth from the last slot", 16384, 16384, 16383},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    RingBuffer<uint8_t> ring(16385);
    advanceTo(ring, r.start);
    const std::vector<uint8_t> in = sequence(r.count, 1);
    ASSERT_EQ(r.count, ring.put(in.data(), r.count));
    EXPECT_EQ(r.writeAfter, ring.writeIndex());
    EXPECT_EQ(r.count, ring.held());
    // Asking for 7 more than is held checks that take returns only what the ring has.
    std::vector<uint8_t> out(r.count + 7, 0);
    EXPECT_EQ(r.count, ring.take(out.data(), static_cast<uint32_t>(out.size())));
    out.resize(r.count);
    EXPECT_EQ(in, out);
    EXPECT_EQ(ring.writeIndex(), ring.readIndex());
  }
}

TEST(RingBuffer, FullRingHoldsCapacityLessOneAndRefusesMore) {
  for (uint32_t start : {0u, 1u, 9000u, 16384u}) {
    SCOPED_TRACE(start);
    RingBuffer<uint8_t> ring(16385);
    advanceTo(ring, start);
    const std::vector<uint8_t> in = sequence(20000, 7);
    // Of 20000 offered, put returns the count fitted: 16384.
    EXPECT_EQ(16384u, ring.put(in.data(), 20000));
    EXPECT_EQ(16384u, ring.held());
    EXPECT_EQ(0u, ring.room());
    EXPECT_EQ(0u, ring.put(in.data(), 1));
    // Taking one makes room for exactly one.
    uint8_t b = 0;
    ASSERT_TRUE(ring.take(&b));
    EXPECT_EQ(in[0], b);
    // One take frees one slot, so only in[16384] of the 5 fits, and the ring then holds
    // in[1..16384].
    EXPECT_EQ(1u, ring.put(in.data() + 16384, 5));
    std::vector<uint8_t> out(16384);
    EXPECT_EQ(16384u, ring.take(out.data(), 16384));
    EXPECT_EQ(std::vector<uint8_t>(in.begin() + 1, in.begin() + 16385), out);
  }
}

TEST(RingBuffer, ClearDropsWhatIsHeld) {
  // Capacity 11 holds 10.
  RingBuffer<uint8_t> ring(11);
  const std::vector<uint8_t> in = sequence(8, 1);
  ring.put(in.data(), 8);
  ring.clear();
  EXPECT_EQ(0u, ring.held());
  EXPECT_EQ(10u, ring.room());
  ring.put(in.data(), 3);
  uint8_t b = 0;
  // The first byte taken is the new put's 1, not anything held before clear.
  ASSERT_TRUE(ring.take(&b));
  EXPECT_EQ(1, b);
}

// Any sequence of puts and takes of any sizes returns the bytes in order:
// compared against a plain queue over many laps of a small ring.
TEST(RingBuffer, MatchesAPlainQueueForAnySizes) {
  RingBuffer<uint8_t> ring(13);
  std::vector<uint8_t> model;
  uint8_t next = 0;
  uint32_t seed = 12345;
  for (int step = 0; step < 5000; ++step) {
    // A fixed-seed linear congruential step makes any failure repeat exactly.
    seed = seed * 1103515245u + 12345u;
    // Sizes 0 to 16 exceed the ring's 12 bytes of room, so puts overflow and takes underflow
    // often.
    const uint32_t n = (seed >> 16) % 17;
    if ((seed >> 8) & 1) {
      std::vector<uint8_t> in(n);
      for (auto& b : in) b = next++;
      const uint32_t fitted = ring.put(in.data(), n);
      // 12 is capacity 13 less the one unused slot.
      ASSERT_EQ(std::min<uint32_t>(n, 12 - static_cast<uint32_t>(model.size())), fitted);
      // Rewinding next makes the model stay a contiguous count, e.g. 10 offered with 4 fitted
      // steps back 6.
      next = static_cast<uint8_t>(next - (n - fitted));  // unfitted bytes are offered again
      model.insert(model.end(), in.begin(), in.begin() + fitted);
    } else {
      std::vector<uint8_t> out(n);
      const uint32_t got = ring.take(out.data(), n);
      ASSERT_EQ(std::min<uint32_t>(n, static_cast<uint32_t>(model.size())), got);
      ASSERT_TRUE(std::equal(out.begin(), out.begin() + got, model.begin()));
      model.erase(model.begin(), model.begin() + got);
    }
    ASSERT_EQ(model.size(), ring.held());
  }
}

// One producer and one consumer on a small ring, so the indices lap each
// other thousands of times. Every byte must arrive once, in order; under
// ThreadSanitizer this also proves the indices publish the bytes.
TEST(RingBuffer, ProducerAndConsumerThreadsPassEveryByteInOrder) {
  constexpr uint32_t kTotal = 1u << 21;  // 2 MiB
  // Capacity 1021 against chunks of 97 and 131 makes copies start and end at shifting offsets
  // around the wrap.
  RingBuffer<uint8_t> ring(1021);
  std::thread producer([&ring] {
    uint8_t chunk[97];
    uint32_t sent = 0;
    while (sent < kTotal) {
      const uint32_t want = std::min<uint32_t>(sizeof chunk, kTotal - sent);
      // The (position*7+3) pattern makes a lost or repeated byte shift every later value.
      for (uint32_t i = 0; i < want; ++i) chunk[i] = static_cast<uint8_t>((sent + i) * 7 + 3);
      const uint32_t n = ring.put(chunk, want);
      sent += n;
      if (n == 0) std::this_thread::yield();
    }
  });
  uint32_t received = 0;
  uint32_t wrong = 0;
  uint8_t chunk[131];
  while (received < kTotal) {
    const uint32_t n = ring.take(chunk, sizeof chunk);
    for (uint32_t i = 0; i < n; ++i) {
      if (chunk[i] != static_cast<uint8_t>((received + i) * 7 + 3)) ++wrong;
    }
    received += n;
    uint8_t one;
    if (n == 0) {
      std::this_thread::yield();
    } else if (received < kTotal && ring.take(&one)) {  // the one-byte path too
      if (one != static_cast<uint8_t>(received * 7 + 3)) ++wrong;
      ++received;
    }
  }
  producer.join();
  EXPECT_EQ(kTotal, received);
  EXPECT_EQ(0u, wrong);
  EXPECT_EQ(0u, ring.held());
}
