#include "archive/minuteRecords.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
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

// The buffer as records, stepping by recordSpanAt; false when any part of
// it is not a whole record.
bool locateAll(const std::string& bytes, std::vector<Located>& out) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const RecordSpan span = recordSpanAt(data + at, bytes.size() - at);
    if (!span.isRecord || span.length > bytes.size() - at) return false;
    Located r;
    r.at = at;
    r.length = span.length;
    r.start = recordStartTime(data + at, span.length);
    r.source = sourceOf(data + at);
    out.push_back(std::move(r));
    at += span.length;
  }
  return true;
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
    const RecordSpan span = recordSpanAt(data + at, left);
    // The cheap looks first: libmseed logs every record it cannot read.
    if (!span.isRecord || span.length > left || holdsAnotherHeader(data + at, span.length) ||
        !unpacks(data + at, span.length)) {
      // Not a record here: look for the next one a byte further on.
      ++taken.strayBytes;
      ++at;
      continue;
    }
    const uint8_t* record = data + at;
    at += span.length;
    char station[6];
    char network[3];
    const hptime_t start = recordStartTime(record, span.length);
    const bool ours = recordStation(record, span.length, station) &&
                      recordNetwork(record, span.length, network) &&
                      std::strncmp(station, filter.station, 5) == 0 &&
                      (filter.network[0] == '\0' || std::strncmp(network, filter.network, 2) == 0);
    if (!ours || start < filter.from || start >= filter.to) {
      ++taken.otherRecords;
      continue;
    }
    taken.bytes.append(reinterpret_cast<const char*>(record), span.length);
    ++taken.records;
  }
  return taken;
}

bool mergeMinuteRecords(const std::string& held, const std::string& added, std::string& out,
                        int& newRecords) {
  newRecords = 0;
  std::vector<Located> heldRecords;
  const bool wholly = locateAll(held, heldRecords);
  std::vector<Located> addedRecords;
  locateAll(added, addedRecords);  // made of whole records by takeMinuteRecords

  std::set<RecordKey> seen;
  // Each kept record: which buffer (0 held, 1 added) and where.
  std::vector<std::pair<int, const Located*>> kept;
  for (const Located& r : heldRecords) {
    if (seen.insert({r.source, r.start}).second || !wholly) kept.push_back({0, &r});
  }
  std::vector<std::pair<int, const Located*>> fresh;
  for (const Located& r : addedRecords) {
    if (seen.insert({r.source, r.start}).second) fresh.push_back({1, &r});
  }
  newRecords = static_cast<int>(fresh.size());
  out.clear();
  if (!wholly) {
    // What is not a record stays as it was; the new records follow it.
    out = held;
    for (const auto& f : fresh) out.append(added, f.second->at, f.second->length);
    return false;
  }
  kept.insert(kept.end(), fresh.begin(), fresh.end());
  std::stable_sort(kept.begin(), kept.end(),
                   [](const std::pair<int, const Located*>& a,
                      const std::pair<int, const Located*>& b) {
                     return a.second->start < b.second->start;
                   });
  out.reserve(held.size() + added.size());
  for (const auto& k : kept) {
    const std::string& from = k.first == 0 ? held : added;
    out.append(from, k.second->at, k.second->length);
  }
  return true;
}
