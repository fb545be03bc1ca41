/*
 * Collects archive file names for a set of codes over a run of minutes. On request it also adds
 * each code's settings file and a StationXML document written from it. The return counts the
 * minute files and settings files added, not the documents.
 */
#include "server/collectFiles.h"

#include "naming/ArchiveFile.h"
#include "products/StationXml.h"
#include "shared/Log.h"
#include "shared/files.h"
#include "shared/fixedText.h"
#include "shared/folders.h"
#include "shared/safeName.h"

namespace {

constexpr int kMaxSettingsNames = 999;

}  // namespace

int collectArchiveFiles(NameList& out, const CollectSource& source, const NameList& names, const tm& start,
                        int minutes, bool withSettings, bool retry, Log* log,
                        const std::function<void()>& onMissing) {
  // A private template object: its scratch texts are this call's own.
  ArchiveFile archive;
  archive.setTemplate(source.archiveTemplate.c_str());
  const std::size_t before = out.size();
  archive.getFiles(out, source.network.c_str(), names, start, minutes, retry, log);
  // Counts only what this call added, since out may already hold names.
  int count = static_cast<int>(out.size() - before);
  if (!withSettings) return count;

  int taken = 0;
  for (const std::string& name : names) {
    // At most 999 names are looked at; unsafe names count toward that limit too.
    if (taken++ >= kMaxSettingsNames) break;
    char settings[kJoinPathSize];
    char xml[kJoinPathSize];
    if (!isSafePathCode(name.c_str()) ||
        !formatCut(settings, sizeof settings, "%s%s/settings.ss", source.downloadFolder.c_str(), name.c_str()) ||
        !formatCut(xml, sizeof xml, "%s%s/station.xml", source.downloadFolder.c_str(), name.c_str())) {
      char shown[64];
      printableCode(name.c_str(), shown, sizeof shown);
      Log::logf(log, "not using %s", shown);
      continue;
    }
    // onMissing runs once for each missing settings file, before that name is skipped.
    if (!isRegularFile(settings) && onMissing) onMissing();
    if (!isRegularFile(settings)) {
      Log::logf(log, "not using %s", settings);
      continue;
    }
    out.push_back(settings);
    ++count;
    // The document is added only when the writer returns 1, and it is not counted.
    if (StationXml::writeStationXmlFromSs(settings, xml, source.channels) == 1) out.push_back(xml);
  }
  return count;
}
