#pragma once

#include <cstdio>
#include <vector>

#include "products/PeakRecord.h"

// Peak records, at most one per combination of the four codes, in the order
// their channels were first met.
class PeakList {
 public:
  // Merges peak into the entry with the same four codes, or appends a copy.
  // A peak made from a record without samples is not taken.
  void add(const PeakRecord& peak);
  // writeXml of every entry in list order; false when a write failed.
  bool write(FILE* file, float multiplier) const;
  const std::vector<PeakRecord>& entries() const { return _entries; }

 private:
  std::vector<PeakRecord> _entries;
};
