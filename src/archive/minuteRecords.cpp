#include "archive/minuteRecords.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "shared/miniseed.h"

namespace {

// One record of a buffer: where it lies and what makes it unique.
struct Located {
  std::size_t at = 0;
  std::size_t length = 0;
  hptime_t start = 0;
  std::string source;  // network, station, location and channel, as in the header
  bool good = true;    // libmseed reads it
};

// The 20 header bytes of the codes (station to network) and the start
// time identify a record of one recorder.
std::string sourceOf(const uint8_t* record) {
  return std::string(reinterpret_cast<const char*>(record) + recordOffset::kStation,
                     recordOffset::kStartTime - recordOffset::kStation);
}

// Whether libmseed reads the record whole, samples and all.
bool unpacks(const uint8_t* record, std::size_t length) {
  MSRecord* msr = nullptr;
  std::lock_guard<std::mutex> lock(msUnpackMutex);
  const int result = msr_unpack(reinterpret_cast<char*>(const_cast<uint8_t*>(record)),
                                static_cast<int>(length), &msr, 1, 0);
  const bool ok = result == MS_NOERROR && msr != nullptr && msr->reclen == static_cast<int>(length) &&
                  msr->numsamples == msr->samplecnt;
  if (msr != nullptr) msr_free(&msr);
  return ok;
}

// A header of another record inside this one: the record is the head of
// one joined to the tail of another, not a record the recorder wrote.
bool holdsAnotherHeader(const uint8_t* record, std::size_t length) {
  for (std::size_t at = 1; at + kRecordHeaderBytes <= length; ++at) {
    const char* p = reinterpret_cast<const char*>(record + at);
    if (MS_ISVALIDHEADER(p) && recordSpanAt(record + at, length - at).isRecord) return true;
  }
  return false;
}

// What starts at one place of a buffer.
enum class Found {
  kNone,     // no whole record
  kRecord,   // a whole record that libmseed reads
  kDamaged,  // a record by its header and length that libmseed cannot read
};

// The cheap looks first: libmseed logs every record it cannot read.
Found recordAt(const uint8_t* data, std::size_t left, std::size_t& length) {
  const RecordSpan span = recordSpanAt(data, left);
  if (!span.isRecord || span.length > left || holdsAnotherHeader(data, span.length)) {
    return Found::kNone;
  }
  length = span.length;
  return unpacks(data, span.length) ? Found::kRecord : Found::kDamaged;
}

// A minute's bytes as records, stepping over what is no record a byte at a
// time as a download is walked; those bytes go to stray, in order.
void locateRecords(const std::string& bytes, std::vector<Located>& out, std::string& stray) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t length = 0;
    const Found found = recordAt(data + at, bytes.size() - at, length);
    if (found == Found::kNone) {
      stray.push_back(bytes[at]);
      ++at;
      continue;
    }
    Located r;
    r.at = at;
    r.length = length;
    r.start = recordStartTime(data + at, length);
    r.source = sourceOf(data + at);
    r.good = found == Found::kRecord;
    out.push_back(std::move(r));
    at += length;
  }
}

}  // namespace

RecordKey recordKey(const uint8_t* record, std::size_t size) {
  if (record == nullptr || size < kRecordHeaderBytes) return {std::string(), 0};
  return {sourceOf(record), recordStartTime(record, size)};
}

TakenRecords takeMinuteRecords(const uint8_t* data, std::size_t size,
                               const MinuteRecordFilter& filter) {
  TakenRecords taken;
  std::size_t at = 0;
  while (data != nullptr && at < size) {
    const std::size_t left = size - at;
    std::size_t length = 0;
    if (recordAt(data + at, left, length) != Found::kRecord) {
      // Not a record here: look for the next one a byte further on.
      ++taken.strayBytes;
      ++at;
      continue;
    }
    const uint8_t* record = data + at;
    at += length;
    char station[6];
    char network[3];
    const hptime_t start = recordStartTime(record, length);
    const bool ours = recordStation(record, length, station) &&
                      recordNetwork(record, length, network) &&
                      std::strncmp(station, filter.station, 5) == 0 &&
                      (filter.network[0] == '\0' || std::strncmp(network, filter.network, 2) == 0);
    if (!ours || start < filter.from || start >= filter.to) {
      ++taken.otherRecords;
      continue;
    }
    taken.bytes.append(reinterpret_cast<const char*>(record), length);
    ++taken.records;
  }
  return taken;
}

bool firstStationRecord(const uint8_t* data, std::size_t size, const char* station, hptime_t& start) {
  std::size_t at = 0;
  while (data != nullptr && at < size) {
    std::size_t length = 0;
    if (recordAt(data + at, size - at, length) != Found::kRecord) {
      ++at;
      continue;
    }
    char code[6];
    if (station == nullptr || station[0] == '\0' ||
        (recordStation(data + at, length, code) && std::strncmp(code, station, 5) == 0)) {
      start = recordStartTime(data + at, length);
      return true;
    }
    at += length;
  }
  return false;
}

MergedRecords mergeMinuteRecords(const std::string& held, const std::string& added) {
  MergedRecords merged;
  std::vector<Located> heldRecords;
  std::string stray;
  locateRecords(held, heldRecords, stray);
  std::vector<Located> addedRecords;
  std::string none;  // added is whole records already
  locateRecords(added, addedRecords, none);

  // The copy kept of each record: which buffer (0 held, 1 added) and where.
  struct Kept {
    int from = 0;
    const Located* record = nullptr;
  };
  // A good stored copy, then a downloaded one (always good), then a stored
  // one that does not unpack.
  const auto rank = [](const Kept& k) { return k.from == 1 ? 1 : k.record->good ? 2 : 0; };
  std::vector<Kept> kept;
  std::map<RecordKey, std::size_t> byKey;  // index into kept
  const auto offer = [&](const Kept& k) {
    const auto found = byKey.emplace(RecordKey(k.record->source, k.record->start), kept.size());
    if (found.second) {
      kept.push_back(k);
      if (k.from == 1) ++merged.newRecords;
      return;
    }
    Kept& there = kept[found.first->second];
    if (rank(k) <= rank(there)) return;  // the first of equals stays
    if (k.from == 1) {
      ++merged.newRecords;
      ++merged.replaced;
    }
    there = k;
  };
  for (const Located& r : heldRecords) offer({0, &r});
  for (const Located& r : addedRecords) offer({1, &r});
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.record->start != b.record->start) return a.record->start < b.record->start;
    return a.from < b.from;  // held first among records of one start
  });
  merged.bytes.reserve(held.size() + added.size());
  for (const Kept& k : kept) {
    merged.bytes.append(k.from == 0 ? held : added, k.record->at, k.record->length);
  }
  merged.bytes += stray;
  merged.strayBytes = stray.size();
  return merged;
}
