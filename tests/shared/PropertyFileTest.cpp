/*
 * Checks PropertyFile's loading, getters, saving, change detection and sharing between threads,
 * plus quoteKey, by writing property text into a temporary folder, loading it, and comparing
 * snapshot() maps or the saved text with expected values. Most cases come from row tables, and
 * SCOPED_TRACE names each row so a failure shows which rule broke. Getters are checked both for
 * what they return and for what they store back into the map, because saveSelf writes that map
 * out. FakeClock fixes the timestamp that a save puts in its header.
 */
#include "shared/PropertyFile.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include <gtest/gtest.h>

#include "shared/files.h"
#include "shared/fixedText.h"
#include "support/FakeClock.h"
#include "support/ConsoleCapture.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/plantedEntries.h"
#include "support/folderNames.h"

namespace {

using Pairs = std::map<std::string, std::string>;

// Sets both the access and the modification time to t, so fileTime and isChanged see a chosen
// value; being ASSERT in a void helper, a failure ends only this helper, not the calling test.
void setMtime(const std::string& path, time_t t) {
  utimbuf times{t, t};
  ASSERT_EQ(0, utime(path.c_str(), &times));
}

// One case of a numeric getter: the file holds `line` (or only some other key), the getter is
// asked for the key with `def`, and afterwards the map holds `stored` under that key.
struct NumberRow {
  // Shown by SCOPED_TRACE so a failing row can be told apart.
  const char* why;
  const char* line;  // nullptr: key absent
  int def;
  // What the getter returns for this row.
  int expected;
  // The map's text for the key after the call: the file's own text when the key was present,
  // otherwise the default as the getter renders it.
  const char* stored;
};

// The template size lets each row array pass by reference, and the member pointer lets getInt and
// getHex share this loop.
template <std::size_t N>
void checkNumberRows(const NumberRow (&rows)[N], const std::string& key,
                     int (PropertyFile::*getter)(const std::string&, int)) {
  TempDir dir;
  for (const NumberRow& r : rows) {
    SCOPED_TRACE(r.why);
    // An absent key is written as "other=1" so the file still exists and loads, and only the asked
    // key is missing.
    dir.write("p.props", r.line ? std::string(r.line) + "\n" : std::string("other=1\n"));
    // A fresh object per row, so no default stored by one row shows up in the next.
    PropertyFile props;
    ASSERT_TRUE(props.load(dir.file("p.props")));
    EXPECT_EQ(r.expected, (props.*getter)(key, r.def));
    const Pairs map = props.snapshot();
    // The key must be in the map even when the file lacked it, because the getter stores its
    // default.
    ASSERT_EQ(1u, map.count(key));
    EXPECT_EQ(r.stored, map.at(key));
  }
}

TEST(PropertyFile, LoadReadsLines) {
  struct Row {
    const char* why;
    std::string text;
    Pairs expected;
  };
  // Traced from the 1500-character row: the first 999-character piece is "k=" plus 997 x's, and
  // the remaining 503 x's form a lone word, which is skipped.
  const std::string longValue(997, 'x');
  const Row rows[] = {
      {"the first of two equal keys wins", "a=1\nb=2\na=3\n", {{"a", "1"}, {"b", "2"}}},
      {"a section qualifies keys until [] ends it", "[net]\nport=5\n[]\nport=6\n",
       {{"net.port", "5"}, {"port", "6"}}},
      {"a section name is taken as written", "[ net ]\nport=5\n", {{" net .port", "5"}}},
      {"quotes and blanks around key, separator and value go",
       "  \"gain\" = \"4\"  \n", {{"gain", "4"}}},
      {"a blank separates when there is no '='", "key value here\n", {{"key", "value here"}}},
      {"a lone word is skipped", "word\n", {}},
      {"an empty value is kept", "key=\n", {{"key", ""}}},
      {"only the first '=' separates", "url=a=b\n", {{"url", "a=b"}}},
      {"comments, blank lines and the end marker are skipped",
       "# comment\n* star\n\n   \n\t\n# end.\n", {}},
      {"CR LF line ends", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"an indented line continues a key of several words",
       "archive path=x\n format=xml\n", {{"archive path", "x"}, {"archive format", "xml"}}},
      {"the continuation prefix runs to the key's last blank",
       "a b c=1\n d=2\n", {{"a b c", "1"}, {"a b d", "2"}}},
      {"after a key without a blank an indented line is ordinary",
       "port=5\n format=xml\n", {{"port", "5"}, {"format", "xml"}}},
      {"a tab does not continue", "archive path=x\n\tformat=xml\n",
       {{"archive path", "x"}, {"format", "xml"}}},
      {"continuation comes before the section prefix",
       "[s]\narchive path=x\n format=y\n", {{"s.archive path", "x"}, {"s.archive format", "y"}}},
      {"a line over 999 characters is read in pieces",
       "k=" + std::string(1500, 'x') + "\nnext=1\n", {{"k", longValue}, {"next", "1"}}},
      {"a UTF-8 byte order mark at the top is skipped", "\xEF\xBB\xBFportlow=5000\n",
       {{"portlow", "5000"}}},
      {"one further down is part of its key", "a=1\n\xEF\xBB\xBF" "b=2\n",
       {{"a", "1"}, {"\xEF\xBB\xBF" "b", "2"}}},
      {"after a mark an indented first line is still indented", "\xEF\xBB\xBF a b=1\n",
       {{"a b", "1"}}},
  };
  // One folder serves every row; each row overwrites p.props.
  TempDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    dir.write("p.props", r.text);
    PropertyFile props;
    // load returns true for every row, including those that leave the map empty.
    EXPECT_TRUE(props.load(dir.file("p.props")));
    EXPECT_EQ(r.expected, props.snapshot());
  }
}

// A key given again keeps its first value; each later line is noted for the
// start-up's line, and a reload forgets the notes of the file before.
TEST(PropertyFile, RepeatedKeysAreNotedInFileOrder) {
  TempDir dir;
  // Three lines repeat a key: port=2 under [net], portlow=6000 after [] ends the section, and "
  // portlow=7000", which is indented after the blank-free key "portlow" and so is an ordinary
  // line.
  dir.write("p.props", "portlow=5000\n[net]\nport=1\nport=2\n[]\nportlow=6000\n portlow=7000\n");
  PropertyFile props;
  ASSERT_TRUE(props.load(dir.file("p.props")));
  const std::vector<PropertyFile::Repeat> repeats = props.repeats();
  ASSERT_EQ(3u, repeats.size());
  const std::vector<std::vector<std::string>> expected = {
      {"net.port", "1", "2"}, {"portlow", "5000", "6000"}, {"portlow", "5000", "7000"}};
  for (std::size_t i = 0; i < repeats.size(); ++i) {
    SCOPED_TRACE(i);
    // Each Repeat is compared as its key, the value kept and the value ignored.
    EXPECT_EQ(expected[i], (std::vector<std::string>{repeats[i].key, repeats[i].used, repeats[i].ignored}));
  }
  // Getters see the first value, not a later one.
  EXPECT_EQ(5000, props.getInt("portlow", 1));
  dir.write("p.props", "portlow=5000\n");
  // reload rereads the same path, and a file without repeats leaves the list empty.
  ASSERT_TRUE(props.reload());
  EXPECT_TRUE(props.repeats().empty());
}

TEST(PropertyFile, MissingFileGivesDefaultsThatSaveWritesOut) {
  TempDir dir;
  FakeClock clock;  // 2023-04-07 14:32:05 UTC
  const std::string path = dir.file("settings/q.props");
  PropertyFile props;
  // load reports the missing file yet keeps its path, so saveSelf has a target.
  EXPECT_FALSE(props.load(path));
  EXPECT_EQ(path, props.getFileName());
  // The default is stored as well as returned, so the save below writes it.
  EXPECT_EQ(58772, props.getInt("portlow", 58772));
  // saveSelf also makes the missing settings folder.
  ASSERT_TRUE(props.saveSelf());
  // Header lines and the end marker all begin with '#', so a later load skips them as comments.
  EXPECT_EQ("# " + path + "\n# 2023-04-07 1432 05\n\nportlow=58772\n\n# end.\n",
            readWholeFile(path));
}

TEST(PropertyFile, TextGettersStoreNonEmptyDefaults) {
  TempDir dir;
  dir.write("p.props", "set=value\nempty=\nwin=C:\\\\data\\\\x//y\n");
  PropertyFile props;
  ASSERT_TRUE(props.load(dir.file("p.props")));

  EXPECT_EQ("value", props.get("set", "other"));
  // A present but empty value is returned as it is; only a missing key takes the default.
  EXPECT_EQ("", props.get("empty", "other"));  // present but empty: no default
  EXPECT_EQ("dflt", props.get("missing", "dflt"));
  // An empty default is returned but not stored: "nothing" and "quiet" are absent from the map
  // below.
  EXPECT_EQ("", props.get("nothing", ""));

  char buf[PropertyFile::kValueSize];
  // Filling with 'z' shows that getString writes a terminator even for an empty result.
  std::memset(buf, 'z', sizeof buf);
  props.getString("quiet", buf, "");
  EXPECT_STREQ("", buf);
  // The copy in buf is cut to 199 characters, while the map keeps all 250.
  props.getString("long", buf, std::string(250, 'L'));
  EXPECT_EQ(std::string(199, 'L'), buf);
  // The file holds doubled backslashes and a double slash; getPath turns each backslash into a
  // slash and merges runs of slashes, giving C:/data/x/y.
  props.getPath("win", buf, "");
  EXPECT_STREQ("C:/data/x/y", buf);
  props.getPath("dir", buf, "a\\b//c");
  EXPECT_STREQ("a/b/c", buf);

  // The map holds the raw values and non-empty defaults, never the converted or cut copies.
  const Pairs expected = {{"set", "value"},           {"empty", ""},
                          {"win", "C:\\\\data\\\\x//y"}, {"missing", "dflt"},
                          {"long", std::string(250, 'L')}, {"dir", "a\\b//c"}};
  EXPECT_EQ(expected, props.snapshot());
}

TEST(PropertyFile, GetIntReadsLeadingNumberAndStoresDecimalDefault) {
  const NumberRow rows[] = {
      {"plain number", "n=42", 7, 42, "42"},
      {"blanks around the value are trimmed by the loader", "n=   -15   ", 7, -15, "-15"},
      {"plus sign", "n=+8", 7, 8, "+8"},
      {"digits then text", "n=12abc", 7, 12, "12abc"},
      {"not a number gives 0, not the default", "n=abc", 7, 0, "abc"},
      {"a sign alone gives 0", "n=-", 7, 0, "-"},
      {"above 32 bits clamps to the top", "n=99999999999", 7, INT_MAX, "99999999999"},
      {"below 32 bits clamps to the bottom", "n=-99999999999", 7, INT_MIN, "-99999999999"},
      {"far beyond 64 bits still clamps", "n=123456789012345678901234567890", 7, INT_MAX,
       "123456789012345678901234567890"},
      {"empty value is replaced by the default", "n=", -3, -3, "-3"},
      {"missing key stores the default", nullptr, 58772, 58772, "58772"},
      {"a default of 0 is stored too", nullptr, 0, 0, "0"},
  };
  // Unlike getHex, an empty value here is replaced in the map by the default ("-3").
  checkNumberRows(rows, "n", &PropertyFile::getInt);
}

TEST(PropertyFile, GetHexReadsBase16AndStoresLowerCaseDefault) {
  const NumberRow rows[] = {
      {"0x prefix", "h=0x1F", 5, 31, "0x1F"},
      {"no prefix", "h=1f", 5, 31, "1f"},
      {"upper-case X prefix", "h=0XfF", 5, 255, "0XfF"},
      {"prefix alone gives the default", "h=0x", 5, 5, "0x"},
      {"empty value gives the default and stays empty", "h=", 5, 5, ""},
      {"not hexadecimal gives 0", "h=zz", 5, 0, "zz"},
      {"reading stops at the first non-digit", "h=12g4", 5, 0x12, "12g4"},
      {"a sign is read", "h=-ff", 5, -255, "-ff"},
      {"all ones clamp, they do not wrap", "h=ffffffff", 5, INT_MAX, "ffffffff"},
      {"missing key stores lower-case hex", nullptr, 255, 255, "ff"},
      {"missing key with default 0 stores 0", nullptr, 0, 0, "0"},
      {"default -1 is stored as ffffffff and reads back clamped", nullptr, -1, INT_MAX,
       "ffffffff"},
  };
  // Compared with getInt, an empty value stays empty, and a default of -1 is stored as ffffffff,
  // which then reads back clamped to INT_MAX.
  checkNumberRows(rows, "h", &PropertyFile::getHex);
}

TEST(PropertyFile, ReloadsWhenTheFileTimeChanges) {
  TempDir dir;
  const std::string path = dir.file("p.props");
  dir.write("p.props", "port=1\n");
  // A fixed modification time gives fileTime a known value to compare against.
  setMtime(path, 1700000000);
  PropertyFile props;
  ASSERT_TRUE(props.load(path));
  const time_t seen = props.fileTime();
  EXPECT_EQ(1700000000, seen);
  EXPECT_FALSE(props.isChanged(seen));
  // This stored default is dropped by the reload below.
  EXPECT_EQ(9, props.getInt("added", 9));

  dir.write("p.props", "port=2\n");
  setMtime(path, 1700000060);
  EXPECT_TRUE(props.isChanged(seen));
  ASSERT_TRUE(props.reload());
  // Only what the file now holds remains after the reload.
  EXPECT_EQ((Pairs{{"port", "2"}}), props.snapshot());  // stored defaults are gone too
  EXPECT_FALSE(props.isChanged(props.fileTime()));

  // A vanished file empties the map; getters fall back to their defaults.
  ASSERT_EQ(0, std::remove(path.c_str()));
  // A removed file counts as changed.
  EXPECT_TRUE(props.isChanged(seen));
  EXPECT_FALSE(props.reload());
  EXPECT_TRUE(props.snapshot().empty());
  EXPECT_EQ(3, props.getInt("port", 3));
}

TEST(PropertyFile, SaveWritesKeysInByteOrderAndReadsBack) {
  TempDir dir;
  FakeClock clock(1696161845LL * 1000000);  // 2023-10-01 12:04:05 UTC
  // The input mixes an upper-case key, a section, a quoted key with a padded quoted value, an
  // empty value and a comment.
  dir.write("in.props",
            "a=1\nB=2\n[net]\nport=5\n[]\n\"quoted key\" = \" v \"\nempty=\n* comment\n");
  PropertyFile props;
  ASSERT_TRUE(props.load(dir.file("in.props")));
  const std::string out = dir.file("deeper/folder/out.props");
  ASSERT_TRUE(props.save(out));
  // Byte order puts 'B' (0x42) before 'a' (0x61); section keys are saved flat as net.port, and the
  // quotes and padding are gone.
  EXPECT_EQ("# " + out + "\n"
            "# 2023-10-01 1204 05\n"
            "\n"
            "B=2\n"
            "a=1\n"
            "empty=\n"
            "net.port=5\n"
            "quoted key=v\n"
            "\n"
            "# end.\n",
            readWholeFile(out));

  struct stat st {};
  ASSERT_EQ(0, stat(out.c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777u);
  // Only out.props is left in the folder, so no temporary file remains after the save.
  EXPECT_EQ(std::vector<std::string>{"out.props"}, namesIn(dir.file("deeper/folder")));

  PropertyFile back;
  ASSERT_TRUE(back.load(out));
  // Loading the saved file gives back the same map.
  EXPECT_EQ(props.snapshot(), back.snapshot());
}

TEST(PropertyFile, SaveReportsAnUnwritablePath) {
  TempDir dir;
  dir.write("plain", "x");
  const std::string path = dir.file("plain/p.props");  // a folder that is a file
  PropertyFile props;
  // get stores a default, so the map has something to save.
  props.get("a", "1");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(props.save(path));
  // The failure is printed to stdout.
  EXPECT_EQ("Cannot write " + path + "\n", testing::internal::GetCapturedStdout());
  // The file standing where a folder should be is not touched.
  EXPECT_EQ("x", dir.read("plain"));
}

TEST(PropertyFile, SaveReplacesTheFileWholeForOtherReaders) {
  TempDir dir;
  const std::string path = dir.file("p.props");
  PropertyFile writer;
  // 300 keys with 40-character values make a file big enough that a reader could catch a
  // half-written one.
  for (int i = 0; i < 300; ++i) writer.get("key" + std::to_string(i), std::string(40, 'v'));
  ASSERT_TRUE(writer.save(path));

  std::atomic<bool> done{false};
  std::thread saver([&] {
    for (int i = 0; i < 200; ++i) writer.save(path);
    done = true;
  });
  int reads = 0;
  int whole = 0;
  // Reads at least once, even if the saver finishes before the first load.
  while (!done || reads == 0) {
    PropertyFile reader;
    // A read is whole only when it loads and has all 300 keys.
    if (reader.load(path) && reader.snapshot().size() == 300) ++whole;
    ++reads;
  }
  saver.join();
  // Every read must have seen a whole file.
  EXPECT_EQ(reads, whole);
  // No temporary file is left beside p.props.
  EXPECT_EQ(std::vector<std::string>{"p.props"}, namesIn(dir.path()));
}

// A link, FIFO or folder planted at the properties file is not read (one
// line, and the file counts as missing) and not waited on; a save replaces
// a link or FIFO with the file, and what a link named keeps its text.
TEST(PropertyFile, APlantedEntryIsNeitherReadNorWrittenThrough) {
  for (const PlantRow& plant : kPlantRows) {
    SCOPED_TRACE(plant.why);
    TempDir dir;
    // Writing a sibling file makes the settings folder exist before the entry is planted.
    dir.write("settings/other", "");
    const PlantedEntry entry(dir, plant.kind, dir.file("settings/q.props"));
    PropertyFile props;
    bool loaded = true;
    PrintCapture capture(1);
    // returnsWithin fails the test if load blocks, as an open of a FIFO could.
    returnsWithin([&] { loaded = props.load(entry.path()); }, entry.path());
    EXPECT_FALSE(loaded);
    const std::string text = capture.text();  // taken once: the capture ends there
    // Exactly one printed line names the entry.
    EXPECT_EQ(1, linesMentioning(splitLines(text), entry.path())) << text;
    entry.expectLeftAlone();
    // Stores a key so saveSelf has something to write.
    props.get("b", "2");
    bool saved = false;
    returnsWithin([&] { saved = props.saveSelf(); }, entry.path());
    entry.expectTargetUntouched();
    // Only a FIFO is replaced: another user's link stays, as a folder does.
    EXPECT_EQ(plant.kind == Plant::kFifo, saved);
    if (!saved) entry.expectLeftAlone();
  }
}

// The operator's settings kept elsewhere behind root's own link: read
// through it, a change of the file it names seen, and a save rewrites that
// file, the link staying a link.
// The operator's file, kept elsewhere and made private: the write-back
// goes to it through the link and leaves it as private as it was.
TEST(PropertyFile, AFollowedLinkIsReadThroughAndNeverReplaced) {
  TempDir dir;
  dir.write("etc/hub.props", "port=5\n");
  // The target is made private so the test can check that a save keeps its mode.
  ASSERT_EQ(0, chmod(dir.file("etc/hub.props").c_str(), 0600));
  makeFolder(dir.file("settings"));
  makeOwnLink(dir.file("etc/hub.props"), dir.file("settings/quarnelhub.props"));
  const std::string path = dir.file("settings/quarnelhub.props");
  PropertyFile props;
  ASSERT_TRUE(props.load(path));
  EXPECT_EQ(5, props.getInt("port", 0));
  const time_t seen = props.fileTime();
  // The target's time is moved 100 seconds back, and isChanged still reports a change, so an
  // earlier time counts as well as a later one.
  ASSERT_TRUE(setFileTime(dir.file("etc/hub.props").c_str(), seen - 100));
  EXPECT_TRUE(props.isChanged(seen));
  props.get("name", "hub");
  ASSERT_TRUE(props.saveSelf());
  struct stat st {};
  // lstat looks at the entry itself rather than what it names.
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(std::string::npos, dir.read("etc/hub.props").find("name=hub\n"));
  // The target keeps its 0600 mode after the write-back.
  EXPECT_EQ(0600u, modeOf(dir.file("etc/hub.props")));
}

TEST(PropertyFile, ThreadsShareOneObjectWhileItReloads) {
  TempDir dir;
  const std::string path = dir.file("p.props");
  dir.write("p.props", "port=5\nname=hub\n");
  PropertyFile props;
  ASSERT_TRUE(props.load(path));

  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 3; ++t) {
    // Each reader asks for values that every reload gives back unchanged, so any other result
    // means a reader saw a map mid-reload.
    readers.emplace_back([&props, &wrong, t] {
      char buf[PropertyFile::kValueSize];
      for (int i = 0; i < 300; ++i) {
        if (props.getInt("port", 5) != 5) ++wrong;
        props.getString("name", buf, "hub");
        if (std::strcmp(buf, "hub") != 0) ++wrong;
        // A key per thread makes each reader store new defaults while the main thread reloads.
        props.getHex("id" + std::to_string(t), 16);
        if (props.getFileName().empty()) ++wrong;
      }
    });
  }
  // saveSelf writes whatever the map holds at that moment, so later reloads may read back the
  // stored id keys.
  for (int i = 0; i < 100; ++i) {
    props.reload();
    props.saveSelf();
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, wrong.load());
  // After all the reloads the file's own value is still there.
  EXPECT_EQ("5", props.snapshot().at("port"));
}

TEST(QuoteKey, QuotesTheKeyOfOneLine) {
  struct Row {
    const char* why;
    const char* line;
    std::size_t size;
    const char* expected;
  };
  const Row rows[] = {
      {"key gets double quotes", "gain=2", 512, "\"gain\"=2"},
      {"a quoted key alone gains '='", "\"gain\"", 512, "\"gain\"="},
      {"a half-quoted key is completed", "\"gain=2", 512, "\"gain\"=2"},
      {"text after a further '=' is dropped", "a=b=c", 512, "\"a\"=b"},
      {"runs of '=' count as one separator", "==a===b", 512, "\"a\"=b"},
      {"a key with an empty value", "a=", 512, "\"a\"="},
      {"the result is cut to size - 1", "gain=2", 5, "\"gai"},
      {"only size characters of the line are looked at", "gain=2", 4, "\"ga"},
      {"an empty line leaves out alone", "", 512, "untouched"},
      {"only '=' leaves out alone", "===", 512, "untouched"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    char out[512];
    // Presetting out shows the rows where quoteKey writes nothing.
    copyCut(out, "untouched");
    // quoteKey returns the out pointer it was given.
    EXPECT_EQ(out, quoteKey(r.line, out, r.size));
    EXPECT_STREQ(r.expected, out);
  }
}

}  // namespace
