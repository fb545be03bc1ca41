#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shared/PropertyFile.h"

// The hub's properties: the file "<baseDir>settings/quarnelhub.props" with
// typed getters for the hub's own keys. Defaults follow the run mode: the
// archive and request folders lie under the lxsuite folders in run modes 1
// and 4, on a removable drive and the RAM disk in run mode 2, and under the
// working folder otherwise. A getter asked for a missing key stores its
// non-empty default (PropertyFile), so the next save writes it out.
//
// One object serves every thread. Every result is returned by value, built
// from a copy taken under the PropertyFile mutex, so no two threads ever
// share a result buffer. Paths are cut at 199 characters and normalised by
// PropertyFile::getPath ('\' becomes '/').
class QhProps : public PropertyFile {
 public:
  static constexpr std::size_t kPathChars = 199;

  QhProps() = default;
  ~QhProps() override = default;

  // PropertyFile's load and reload. A path template (the keys of hubKeys.h
  // read as kTemplate) that ArchiveFile refuses (a ".." path element, also
  // one that the cut at 199 characters makes) is not taken: its key keeps
  // the value it had, or its default when it had none, so a running hub's
  // archive goes on as it was and no record is acknowledged into no archive.
  // Then reportRefusedTemplates(nullptr); reload then registers the
  // templates' fixed leading folders as followed roots
  // (registerTemplateRoots, hubStartup.h).
  bool load(const std::string& path);
  // A reload that does not read its file for its owner (untrustedSource)
  // keeps the settings in use and says so once (operatorNotice), again only
  // after a reload has read the file.
  bool reload();
  // The start-up's load: nothing is kept (nothing was taken before) and
  // nothing reported; the start-up reports refused templates itself, once
  // the print switch is set, and a refusal stops it ("the hub does not
  // start").
  bool loadForStart(const std::string& path);
  // Each refused template gets one line (operatorNotice) naming the key, its
  // value and why, once per value: one that a load kept out ends with what
  // stands in ("that archive keeps <key>=<value>" or "that archive keeps its
  // default"), one still stored (only the start's load leaves one) with
  // consequence. Returns how many are refused.
  int reportRefusedTemplates(const char* consequence);

  // The start-up's check of the loaded file, one line (no line end) per
  // fault, each naming the key, the value written and what the hub uses: a
  // key given again (the first wins), a key that hubKeys.h does not list, a
  // switch that is not 0 or 1, a number that is not a whole number. Ports
  // and "timeout" are checked where they are read.
  std::vector<std::string> checkKeys();

  // Index 0: "archive1" (default the run mode's template); index 1:
  // "archive2" (default empty: no second archive). Any other index prints
  // "Illegal archive Index=%d" (printMsg) and gives an empty text.
  std::string getArchivePath(int index);
  // Index 0: "trigwavearchive" over "trigwavearchive1" over the run mode's
  // template (both keys end up stored); index 1: "trigwavearchive2", default
  // empty. Other indexes as getArchivePath.
  std::string getTrigWaveArchivePath(int index);
  // "trigxmlarchive", default the run mode's template.
  std::string getTrigXmlArchivePath();
  // The request folder, always ending with '/': fixed in run modes 1, 2 and
  // 4; else "requestdir" (default "transactions/"), where an empty value means
  // the working folder "./". A leading "%U" stays for the caller to expand
  // into its own copy.
  std::string getRequestDir();
  // Index 0: "archive1format", other indexes "archive2format", default
  // "miniseed". 1 (XML) when the lower-cased name holds "xml" and neither
  // "miniseed" nor "ms"; else 0 (MiniSEED).
  int getArchiveFormat(int index);
  // Whether a recorder of this firmware build gets backfill after triggers:
  // in run mode 1 builds up to 4553; else "trigbackfill" = 1 when that key is
  // 0 or more, otherwise "trigchans" = 0.
  bool getTrigBackfill(int build);
  bool getSettingCommands();  // "settingcommands" = 1, default 1
  bool getSettings();         // "settings" = 1, default 0
  bool getZipArchive();       // "ziparchive" = 1, default 1
  bool getSerialEnabled();    // "serialenabled" = 1, default 1
  int getVerbose();           // "verbose", default 0
  int getFilePartWait();      // "filepartwait", default 300

  // The TCP ports to listen on. "port" (default 58772) is the default of
  // "portlow", which is the default of "porthigh". A key whose value is not
  // a whole number in 1..65535, or a range of more than kMaxListenPorts
  // ports, refuses the range: valid is false and refusals holds one line per
  // fault, naming the key and value (a bad "port" under a set "portlow" is
  // named too, but does not refuse). A porthigh below portlow is valid here:
  // the caller starts no listener and says so. A missing key stores its
  // default only when that default is itself valid.
  static constexpr int kMaxListenPorts = 1000;
  struct PortRange {
    bool valid = false;
    uint16_t low = 0;                     // meaningful when valid
    uint16_t high = 0;
    std::vector<std::string> refusals;    // "Bad port range. ..." lines, no line end
  };
  PortRange getPortRange();

  // The keys read only at start ("port", "portlow", "porthigh", "print",
  // "dumpin"): rememberStartOnly, called by the start-up once it has read
  // them, keeps what they made of the file. From then on each reload that
  // finds another outcome says it once (operatorNotice), with what the next
  // start will make of it, a port value it would refuse included; the same
  // outcome again is not said until the values return to the start's.
  void rememberStartOnly();
  // "backfill" and "backfill.<station>" are read at each recorder's session
  // start: a session running keeps what it read. rememberStartOnly keeps
  // what they give too; each reload that finds one changed says it once
  // (operatorNotice), naming when it takes effect, and takes it as the new
  // reference.

  // "timeout" in seconds (default 30): a value that is not a whole number or
  // is 0 or less gives 30, with a line in *note the first time that value is
  // seen (so it is logged once, not by every session); a value above 86400
  // gives 86400 with "timeout %d clamped to %d" in *note every time. *note
  // is emptied otherwise.
  static constexpr int kDefaultTimeoutSeconds = 30;
  static constexpr int kMaxTimeoutSeconds = 86400;
  int getTimeout(std::string* note);

  // The run mode's default templates (at most 127 characters each).
  static const char* archiveTemplate(int mode);
  static const char* trigWaveTemplate(int mode);
  static const char* trigXmlTemplate(int mode);

 private:
  std::string readPath(const std::string& key, const std::string& def);
  void settleLoaded(Map& fresh) override;

  // A template a load refused and what stands in for it.
  struct Kept {
    std::string refused;  // the operator's value
    bool had = false;     // the key had a value before, now stored again
    std::string value;    // that value
  };
  std::map<std::string, Kept> _kept;  // by key; guarded by _mutex
  bool _keepRefused = true;           // false during the start's load; guarded by _mutex

  // Guards _refused; never held with the PropertyFile mutex.
  std::mutex _refusedMutex;
  std::map<std::string, std::string> _refused;  // key -> the refused value already reported
  std::string _timeoutNoted;  // the bad "timeout" text last put into a note; guarded by _mutex

  // What the start-only keys give, one text per group: "ports", "print", "dumpin".
  std::map<std::string, std::string> startOnlyOutcomes();
  void reportStartOnlyChanges();
  // Guards _startOnly and _startOnlySaid; never held with the PropertyFile mutex.
  std::mutex _startOnlyMutex;
  std::map<std::string, std::string> _startOnly;      // group -> outcome at start; empty before
  std::map<std::string, std::string> _startOnlySaid;  // group -> outcome last said
  std::string _untrustedSaid;  // the reload refusal last said; guarded by _startOnlyMutex
  // The backfill keys: key -> "0" or "1" as last said or read at start;
  // guarded by _startOnlyMutex. Bounded by the keys of the file.
  std::map<std::string, std::string> backfillOutcomes();
  void reportBackfillChanges();
  std::map<std::string, std::string> _backfillRead;
};
