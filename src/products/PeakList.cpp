#include "products/PeakList.h"

void PeakList::add(const PeakRecord& peak) {
  // Without samples min and max are the float limits: as an entry they
  // would dilute the mean and write a peak no record holds.
  if (!peak.hasSamples()) return;
  for (PeakRecord& entry : _entries) {
    if (entry.matches(peak.network, peak.location, peak.station, peak.channel)) {
      entry.merge(peak);
      return;
    }
  }
  _entries.push_back(peak);
}

bool PeakList::write(FILE* file, float multiplier) const {
  bool ok = true;
  for (const PeakRecord& entry : _entries) ok = entry.writeXml(file, multiplier) && ok;
  return ok;
}
