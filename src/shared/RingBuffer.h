#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

// A fixed ring for exactly one producer thread and one consumer thread.
// It holds capacity - 1 elements so that empty and full never look alike.
// Each side moves only its own index (release) and reads the other's
// (acquire), so the elements it copies are visible before the index that
// publishes them; no lock is needed.
template <typename T>
class RingBuffer {
 public:
  // capacity is at least 2. The block is zero-filled.
  explicit RingBuffer(uint32_t capacity)
      : _capacity(capacity < 2 ? 2 : capacity), _data(new (std::nothrow) T[_capacity]()) {
    if (_data == nullptr) _capacity = 0;  // an empty ring takes nothing and holds nothing
  }
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  uint32_t capacity() const { return _capacity; }
  // Exact on either owning thread for its own purpose: the consumer never
  // sees fewer than are there, the producer never sees more room than there is.
  uint32_t held() const {
    return heldBetween(_readIndex.load(std::memory_order_acquire),
                       _writeIndex.load(std::memory_order_acquire));
  }
  uint32_t room() const { return _capacity == 0 ? 0 : _capacity - 1 - held(); }
  bool empty() const { return held() == 0; }

  // Producer only: copies as many of items as fit; returns how many.
  uint32_t put(const T* items, uint32_t count) {
    if (_capacity == 0 || count == 0) return 0;
    const uint32_t write = _writeIndex.load(std::memory_order_relaxed);
    const uint32_t read = _readIndex.load(std::memory_order_acquire);
    const uint32_t free = _capacity - 1 - heldBetween(read, write);
    const uint32_t n = count < free ? count : free;
    const uint32_t first = n < _capacity - write ? n : _capacity - write;  // up to the end
    copyItems(_data.get() + write, items, first);
    copyItems(_data.get(), items + first, n - first);                      // the rest wraps
    _writeIndex.store((write + n) % _capacity, std::memory_order_release);
    return n;
  }

  // Consumer only: takes one element; false when the ring is empty.
  bool take(T* item) {
    if (_capacity == 0) return false;
    const uint32_t read = _readIndex.load(std::memory_order_relaxed);
    if (read == _writeIndex.load(std::memory_order_acquire)) return false;
    *item = _data[read];
    _readIndex.store((read + 1) % _capacity, std::memory_order_release);
    return true;
  }

  // Consumer only: takes up to count elements in order; returns how many.
  uint32_t take(T* items, uint32_t count) {
    if (_capacity == 0 || count == 0) return 0;
    const uint32_t read = _readIndex.load(std::memory_order_relaxed);
    const uint32_t have = heldBetween(read, _writeIndex.load(std::memory_order_acquire));
    const uint32_t n = count < have ? count : have;
    const uint32_t first = n < _capacity - read ? n : _capacity - read;
    copyItems(items, _data.get() + read, first);
    copyItems(items + first, _data.get(), n - first);
    _readIndex.store((read + n) % _capacity, std::memory_order_release);
    return n;
  }

  // Consumer only: drops everything held (the read index catches up).
  void clear() {
    _readIndex.store(_writeIndex.load(std::memory_order_acquire), std::memory_order_release);
  }

  // Snapshots for tests and diagnostics.
  uint32_t writeIndex() const { return _writeIndex.load(std::memory_order_acquire); }
  uint32_t readIndex() const { return _readIndex.load(std::memory_order_acquire); }

 private:
  uint32_t heldBetween(uint32_t read, uint32_t write) const {
    return write >= read ? write - read : write + _capacity - read;
  }
  static void copyItems(T* dst, const T* src, uint32_t n) {
    std::copy_n(src, n, dst);
  }

  uint32_t _capacity;
  std::unique_ptr<T[]> _data;              // zero-filled at construction
  std::atomic<uint32_t> _writeIndex{0};    // moved only by the producer
  std::atomic<uint32_t> _readIndex{0};     // moved only by the consumer
};
