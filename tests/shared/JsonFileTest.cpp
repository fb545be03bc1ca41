/*
 * Tests JsonFile, a map of string keys and values that is saved as a settings file of quoted
 * key=value lines. Text enters a fixed-capacity buffer through append or load, parseBuffer turns
 * its lines into map entries, and set, put and erase change the map and the dirty flag. write puts
 * an optional first-key pair first, then a header of path and local time, then every pair in key
 * order. Values that read as a number, blanks before it allowed, are written bare, values that
 * begin with a quote are written as they stand, and the rest go in double quotes; parsing drops
 * every quote.
 */
#include "shared/JsonFile.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/fixedText.h"
#include "shared/keyValueLine.h"
#include "support/FakeClock.h"
#include "support/ScopedTimeZone.h"
#include "support/ConsoleCapture.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/plantedEntries.h"
#include "support/folderNames.h"

namespace {

using Pairs = std::map<std::string, std::string>;

// A settings file whose first line is a chosen key, as the recorder mirror has.
class FirstKeyFile : public JsonFile {
 public:
  // _firstKey is set after the base constructor has run; write then puts that key's pair alone on
  // the first line, before the header.
  FirstKeyFile(int capacity, const char* firstKey) : JsonFile(capacity) { _firstKey = firstKey; }
};

TEST(ParseKeyValue, AcceptsOnlyShortPrintableKeyValueLines) {
  struct Row {
    const char* why;
    std::string line;
    int length;
    bool accepted;
    const char* key;
    const char* value;
  };
  const std::string key32(32, 'k');
  const std::string line119 = "k=" + std::string(117, 'v');
  // The limits are a key of at most 32 characters and a line of at most 119, quotes counted but a
  // trailing CR or LF not. Tab, DEL and bytes above 0x7E are refused. A nonzero given length cuts
  // the text first: with 6, key=12XYZ reads as key=12, and a 123-character text cut to 5 reads as
  // k=vvv.
  const Row rows[] = {
      {"plain pair", "gain=4", 0, true, "gain", "4"},
      {"double quotes are dropped", "\"site\"=\"My \"Place\"\"", 0, true, "site", "My Place"},
      {"blanks around '=' stay", "key = value ", 0, true, "key ", " value "},
      {"further '=' stay in the value", "expr=a=b=c", 0, true, "expr", "a=b=c"},
      {"empty value", "key=", 0, true, "key", ""},
      {"the line end is dropped", "key=v\r\n", 0, true, "key", "v"},
      {"119 characters are read", line119, 0, true, "k", line119.c_str() + 2},
      {"120 characters are not", line119 + "v", 0, false, "", ""},
      {"the line end does not count towards 119", line119 + "\r\n", 0, true, "k",
       line119.c_str() + 2},
      {"quotes count towards 119", "\"k\"=" + std::string(116, 'v'), 0, false, "", ""},
      {"a 32-character key is read", key32 + "=1", 0, true, key32.c_str(), "1"},
      {"a 33-character key is not", key32 + "k=1", 0, false, "", ""},
      {"a comment is not a pair", "#key=1", 0, false, "", ""},
      {"no '='", "justtext", 0, false, "", ""},
      {"'=' first", "=value", 0, false, "", ""},
      {"only quotes before '='", "\"\"=value", 0, false, "", ""},
      {"a tab is not printable", "key=a\tb", 0, false, "", ""},
      {"DEL is not printable", "key=a\x7f", 0, false, "", ""},
      {"bytes above 0x7E are not", "key=caf\xc3\xa9", 0, false, "", ""},
      {"a given length ends the line", "key=12XYZ", 6, true, "key", "12"},
      {"a long text with a short given length", line119 + "vvvv", 5, true, "k", "vvv"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    char key[kKeyValueKeySize];
    char value[kKeyValueValueSize];
    copyCut(key, "");
    copyCut(value, "junk");
    EXPECT_EQ(r.accepted, parseKeyValue(r.line.c_str(), key, value, r.length));
    if (r.accepted) {
      EXPECT_STREQ(r.key, key);
      EXPECT_STREQ(r.value, value);
    }
  }
}

TEST(ParseKeyValue, RejectionAfterTheFirstTestsEmptiesTheValue) {
  char key[kKeyValueKeySize];
  char value[kKeyValueValueSize];
  copyCut(value, "junk");
  // A line with = in first place fails after the value has been reset, so the caller sees it
  // empty.
  EXPECT_FALSE(parseKeyValue("=x", key, value, 0));
  EXPECT_STREQ("", value);
  copyCut(value, "junk");
  EXPECT_FALSE(parseKeyValue("#k=x", key, value, 0));
  EXPECT_STREQ("junk", value);  // a comment is refused before anything is touched
}

TEST(JsonFile, WritesTheSettingsFileByteForByte) {
  TempDir dir;
  FakeClock clock;                   // 2023-04-07 14:32:05 UTC
  // The header time is local time, so the zone is fixed to make the hour predictable.
  ScopedTimeZone zone("Europe/London");  // summer time: the header reads 15:32
  FirstKeyFile file(30000, "format");
  file.set("format", "quarnelmeta");
  struct Row {
    const char* key;
    const char* value;
  };
  const Row rows[] = {
      {"int", "12"},       {"negative", "-3.5"}, {"exp", "1e-3"},  {"leading", " 7"},
      {"mixed", "12abc"},  {"empty", ""},        {"quoted", "\"as is"},
      {"trailing", "12 "}, {"text", "hello world"}, {"B", "upper first"},
  };
  for (const Row& r : rows) file.set(r.key, r.value);
  // The flag is cleared before write so the check afterwards shows what write itself does to it.
  file.clearDirty();
  const std::string path = dir.file("station/settings.ss");
  ASSERT_TRUE(file.write(path));
  // Keys are ordered byte by byte, so B comes before every lower-case key. The value "as is keeps
  // its single leading quote and gets no closing one.
  EXPECT_EQ("\"format\"=\"quarnelmeta\"\n"
            "\n"
            "# " + path + "\n"
            "# 2023-04-07 15:32\n"
            "\n"
            "\"B\"=\"upper first\"\n"
            "\"datalogger\"=\"Zenpo\"\n"
            "\"empty\"=\"\"\n"
            "\"exp\"=1e-3\n"
            "\"int\"=12\n"
            "\"leading\"= 7\n"
            "\"mixed\"=\"12abc\"\n"
            "\"negative\"=-3.5\n"
            "\"quoted\"=\"as is\n"
            "\"text\"=\"hello world\"\n"
            "\"trailing\"=\"12 \"\n",
            readWholeFile(path));
  EXPECT_FALSE(file.isDirty());  // "datalogger" was new, yet the flag is as it was

  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 0777u);
  // The folder ends up holding the one file and nothing else.
  EXPECT_EQ(std::vector<std::string>{"settings.ss"}, namesIn(dir.file("station")));

  // Reading it back gives the same pairs, save the value's own quote.
  JsonFile back(30000);
  // The header's # lines are skipped on load, and the quoted value loses its leading quote because
  // parsing drops quotes anywhere in the line.
  EXPECT_TRUE(back.load(path));
  Pairs expected = file.values();
  expected["quoted"] = "as is";
  EXPECT_EQ(expected, back.values());
  EXPECT_FALSE(back.isDirty());
}

TEST(JsonFile, WriteWithoutFirstKeyStartsWithTheEmptyLine) {
  TempDir dir;
  FakeClock clock;
  const std::string path = dir.file("a.ss");
  JsonFile plain(1000);
  plain.set("a", "1");
  ASSERT_TRUE(plain.write(path));
  // Without a first key the file starts with the empty line.
  EXPECT_EQ("\n# " + path + "\n# 2023-04-07 14:32\n\n\"a\"=1\n\"datalogger\"=\"Zenpo\"\n",
            readWholeFile(path));
  JsonFile back(1000);
  EXPECT_TRUE(back.load(path));  // the leading empty line does not end the reading
  EXPECT_EQ(plain.values(), back.values());

  FirstKeyFile missing(1000, "format");
  missing.set("a", "1");
  testing::internal::CaptureStdout();
  // A first key with no value prints one console line and leaves out that first line, so the file
  // matches the one written without a first key.
  ASSERT_TRUE(missing.write(path));
  EXPECT_EQ("NO VALUE FOR KEY=format\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ("\n# " + path + "\n# 2023-04-07 14:32\n\n\"a\"=1\n\"datalogger\"=\"Zenpo\"\n",
            readWholeFile(path));
}

TEST(JsonFile, WriteReportsAnUnwritablePath) {
  TempDir dir;
  dir.write("plain", "x");
  // A regular file stands where a folder is needed, so the open fails.
  const std::string path = dir.file("plain/s.ss");
  JsonFile file(100);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(file.write(path));
  EXPECT_EQ("FAILED TO OPEN [" + path + "]\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ("x", dir.read("plain"));
  ASSERT_TRUE(file.write(dir.file("ok.ss")));  // the failed write left no stale state
}

// A writer whose key lines try to start a second write of the same object.
class ReenteringFile : public JsonFile {
 public:
  explicit ReenteringFile(std::string inner) : JsonFile(100), _inner(std::move(inner)) {}
  // write calls writeKey for each key line; this override starts a second write of the same object
  // from inside the first.
  bool writeKey(FILE* file, const std::string& key) override {
    innerResult = write(_inner);
    return JsonFile::writeKey(file, key);
  }
  bool innerResult = false;

 private:
  std::string _inner;
};

TEST(JsonFile, SecondWriteDuringAWriteIsRefused) {
  TempDir dir;
  ReenteringFile file(dir.file("inner.ss"));
  file.set("a", "1");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(file.write(dir.file("outer.ss")));
  const std::string out = testing::internal::GetCapturedStdout();
  // The inner call answers true yet creates no file and prints a line, while the outer file is
  // complete.
  EXPECT_TRUE(file.innerResult);
  EXPECT_NE(std::string::npos, out.find("STOP DOUBLE JsonFile.write\n"));
  EXPECT_FALSE(dir.exists("inner.ss"));
  EXPECT_NE(std::string::npos, dir.read("outer.ss").find("\"a\"=1\n"));
}

TEST(JsonFile, ParseBufferKeepsTheLaterKeyAndLeavesTheFlag) {
  struct Row {
    const char* why;
    std::string text;
    Pairs expected;
  };
  const Row rows[] = {
      {"the later of two equal keys wins", "a=1\nb=2\na=3\n", {{"a", "3"}, {"b", "2"}}},
      {"empty lines and CR LF vanish", "a=1\r\n\r\n\n\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"bad lines are skipped, the rest is read",
       "# comment\n\"x\"=\"1\"\nno pair\n=v\nbad=\t\ny = 2\n",
       {{"x", "1"}, {"y ", " 2"}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    JsonFile file(30000);
    ASSERT_TRUE(file.append(r.text.c_str()));
    // parseBuffer answers the number of keys in the map afterwards, not the number of lines read:
    // a=1, b=2, a=3 gives 2.
    EXPECT_EQ(static_cast<int>(r.expected.size()), file.parseBuffer());
    EXPECT_EQ(r.expected, file.values());
    EXPECT_FALSE(file.isDirty());
  }

  // Parsing adds to the map and never empties it; a NUL ends the text.
  JsonFile file(100);
  file.set("kept", "yes");
  file.clearDirty();
  const char text[] = "a=1\n\0b=2\n";
  // The NUL lies inside the given length, yet parsing stops there, so b=2 is never read. The
  // answer 2 counts kept and a.
  ASSERT_TRUE(file.append(text, sizeof text - 1));
  EXPECT_EQ(2, file.parseBuffer());
  EXPECT_EQ((Pairs{{"a", "1"}, {"kept", "yes"}}), file.values());
}

TEST(JsonFile, ParseBufferReadsAtMost500Lines) {
  std::string text;
  for (int i = 0; i < 600; ++i) {
    char line[32];
    formatCut(line, sizeof line, "k%03d=%d\n", i, i);
    text += line;
  }
  // Only the first 500 lines are looked at, and the commented line still uses one of them: k000 to
  // k499 without k010 gives 499.
  text[text.find("k010")] = '#';  // a skipped line still counts
  JsonFile file(30000);
  ASSERT_TRUE(file.append(text.c_str()));
  EXPECT_EQ(499, file.parseBuffer());
  EXPECT_TRUE(file.has("k499"));
  EXPECT_FALSE(file.has("k500"));
  EXPECT_FALSE(file.has("k010"));
}

TEST(JsonFile, ParseBufferStopsAtALineBreakFromOffset20000) {
  // Lines of exactly 100 bytes: line i ends with its line feed at 100 * i + 99,
  // so line 199's break (19999) is skipped and line 200's (20099) is not.
  std::string text;
  for (int i = 0; i < 250; ++i) {
    char head[16];
    formatCut(head, sizeof head, "k%03d=", i);
    std::string line = head;
    line.resize(99, 'v');
    text += line + "\n";
  }
  JsonFile file(30000);
  ASSERT_TRUE(file.append(text.c_str()));
  EXPECT_EQ(201, file.parseBuffer());
  EXPECT_TRUE(file.has("k200"));
  EXPECT_FALSE(file.has("k201"));
}

TEST(JsonFile, AppendRefusesTextThatWouldFillTheBuffer) {
  // A capacity of 10 takes at most 9 bytes of text. With a length, append takes that many bytes,
  // here 4 of 6789xxx. The refused null text prints nothing, so the one FULL line comes from the
  // refused x.
  JsonFile file(10);
  EXPECT_TRUE(file.append("12345"));
  EXPECT_TRUE(file.append("6789xxx", 4));
  EXPECT_EQ(9, file.bufferLength());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(file.append("x"));
  EXPECT_FALSE(file.append(nullptr));
  EXPECT_EQ("FULL.\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(9, file.bufferLength());
  file.clearBuffer();
  EXPECT_EQ(0, file.bufferLength());
  EXPECT_TRUE(file.append("a=1"));
  EXPECT_EQ(1, file.parseBuffer());
}

TEST(JsonFile, LoadReadsTheFileAndKeepsOtherKeys) {
  TempDir dir;
  JsonFile fresh(30000);
  // A missing file fails the load and leaves the map empty.
  EXPECT_FALSE(fresh.load(dir.file("missing.ss")));
  EXPECT_TRUE(fresh.values().empty());

  dir.write("s.ss", "\"format\"=\"quarnelmeta\"\n\n# s.ss\n# 2023-04-07 14:32\n\n\"gain\"=2\n");
  JsonFile file(30000);
  file.set("local", "x");
  // Loading adds to the map: the key set earlier stays next to the loaded ones.
  EXPECT_TRUE(file.load(dir.file("s.ss")));
  EXPECT_EQ((Pairs{{"format", "quarnelmeta"}, {"gain", "2"}, {"local", "x"}}), file.values());

  // An unopenable file parses the text of the earlier load again.
  file.erase("gain");
  file.set("format", "changed");
  // When the file cannot be opened, the text still held from the earlier load is parsed again.
  // That brings back gain and the old format value.
  EXPECT_FALSE(file.load(dir.file("missing.ss")));
  EXPECT_EQ((Pairs{{"format", "quarnelmeta"}, {"gain", "2"}, {"local", "x"}}), file.values());

  // A file larger than the buffer: whole 512-byte blocks that fit are parsed.
  std::string big;
  // Each line is 10 bytes long. Capacity 1000 takes one 512-byte block but not a second, which
  // would make 1024. That leaves 51 whole lines, key1000 to key1050, plus a 2-byte fragment with
  // no = that is no pair.
  for (int i = 0; big.size() < 1500; ++i) big += "key" + std::to_string(1000 + i) + "=1\n";
  dir.write("big.ss", big);
  JsonFile small(1000);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(small.load(dir.file("big.ss")));
  EXPECT_EQ("FULL.\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(512, small.bufferLength());
  EXPECT_TRUE(small.has("key1000"));
  EXPECT_FALSE(small.has("key1099"));
}

TEST(JsonFile, SetReportsChangesAndRaisesTheFlag) {
  JsonFile file(100);
  // set answers whether the stored value changed, and only a change raises the flag; shouldWrite
  // follows the flag here. putInt stores the number as text, and erase leaves the flag down.
  EXPECT_FALSE(file.set("new", ""));  // a new empty key is no change...
  EXPECT_TRUE(file.has("new"));       // ...but it exists
  EXPECT_FALSE(file.isDirty());
  EXPECT_TRUE(file.set("a", "1"));
  EXPECT_TRUE(file.isDirty());
  file.clearDirty();
  EXPECT_FALSE(file.set("a", "1"));
  EXPECT_FALSE(file.isDirty());
  EXPECT_FALSE(file.shouldWrite());
  EXPECT_TRUE(file.putInt("a", -7));
  EXPECT_TRUE(file.shouldWrite());
  EXPECT_FALSE(file.put("b", nullptr));
  file.clearDirty();
  file.erase("a");
  EXPECT_FALSE(file.isDirty());
  EXPECT_FALSE(file.has("a"));

  // A line accepted by parseLine is stored with its quotes dropped and raises the flag, unlike
  // parseBuffer.
  EXPECT_TRUE(file.parseLine("\"site\"=\"Hill\""));
  EXPECT_FALSE(file.parseLine("#site=Dale"));
  std::string site;
  EXPECT_TRUE(file.get("site", site));
  EXPECT_EQ("Hill", site);
  EXPECT_TRUE(file.isDirty());
}

TEST(JsonFile, NumberGettersReadTheLeadingNumber) {
  struct Row {
    const char* why;
    const char* value;  // nullptr: key absent
    int intValue;
    float floatValue;
  };
  // Only 32 characters are read: thirty-one zeros and the 1, so both getters see 1.
  const std::string digits33 = std::string(31, '0') + "15";  // the 5 is the 33rd character
  // getInt reads base 10 and clamps to the int range; getFloat reads the way strtof does. A value
  // with no leading number, an empty one or an absent key gives the default.
  const Row rows[] = {
      {"plain", "42", 42, 42.0f},
      {"leading blank", " 42", 42, 42.0f},
      {"base 10 only", "0x10", 0, 16.0f},  // strtof reads hexadecimal floats
      {"trailing text", "12abc", 12, 12.0f},
      {"fraction", "2.5", 2, 2.5f},
      {"absent", nullptr, -1, -1.5f},
      {"empty", "", -1, -1.5f},
      {"no digits", "abc", -1, -1.5f},
      {"above 32 bits clamps", "99999999999", INT_MAX, 99999999999.0f},
      {"below 32 bits clamps", "-99999999999", INT_MIN, -99999999999.0f},
      {"only 32 characters are read", digits33.c_str(), 1, 1.0f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    JsonFile file(100);
    if (r.value != nullptr) file.set("n", r.value);
    EXPECT_EQ(r.intValue, file.getInt("n", -1));
    EXPECT_FLOAT_EQ(r.floatValue, file.getFloat("n", -1.5f));
  }
}

TEST(JsonFile, GetStringCutsToTheBuffer) {
  JsonFile file(100);
  file.set("name", "abcdef");
  char buf[4];
  copyCut(buf, "zz");
  // An absent or empty key or a zero-size buffer is refused and buf keeps zz. Otherwise at most
  // size minus one characters are copied: abcdef into 4 gives abc.
  EXPECT_FALSE(file.getString("absent", buf, sizeof buf));
  EXPECT_FALSE(file.getString("", buf, sizeof buf));
  EXPECT_FALSE(file.getString("name", buf, 0));
  EXPECT_STREQ("zz", buf);
  EXPECT_TRUE(file.getString("name", buf, sizeof buf));
  EXPECT_STREQ("abc", buf);
  std::string out = "untouched";
  EXPECT_FALSE(file.get("absent", out));
  EXPECT_EQ("untouched", out);
}

// One thread rewrites a 202-key file 200 times while this thread keeps reading it. Every read that
// finds text must parse to all 202 keys, so no reader ever catches a file half written. Afterwards
// the folder must hold only the settings file.
TEST(JsonFile, WriteReplacesTheFileWholeForOtherReaders) {
  TempDir dir;
  const std::string path = dir.file("settings.ss");
  std::atomic<bool> done{false};
  // The writer owns its object; readers meet it only through the file.
  std::thread writer([&path, &done] {
    JsonFile file(30000);
    for (int i = 0; i < 200; ++i) file.set("key" + std::to_string(i), std::string(60, 'v'));
    for (int i = 0; i < 200; ++i) {
      file.putInt("round", i);
      file.write(path);
    }
    done = true;
  });
  int reads = 0;
  int whole = 0;
  // The loop goes on until the writer is done and at least one read has found text, so the check
  // cannot pass with no reads at all.
  while (!done || reads == 0) {
    const std::string text = readWholeFile(path);
    if (text.empty()) continue;  // not written yet
    ++reads;
    JsonFile reader(60000);
    reader.append(text.c_str());
    if (reader.parseBuffer() == 202) ++whole;  // 200 keys, "round" and "datalogger"
  }
  writer.join();
  EXPECT_EQ(reads, whole);
  EXPECT_EQ(std::vector<std::string>{"settings.ss"}, namesIn(dir.path()));
}

}  // namespace

// A link, FIFO or folder planted at a settings file: load takes it for no
// file (one console line) without waiting on it; write replaces a FIFO
// with the file, leaves another user's link alone and never writes through
// it; a folder stays.
TEST(JsonFile, APlantedEntryIsNeitherReadNorWrittenThrough) {
  for (const PlantRow& plant : kPlantRows) {
    SCOPED_TRACE(plant.why);
    TempDir tmp;
    const PlantedEntry entry(tmp, plant.kind, tmp.file("settings.ss"));
    JsonFile file(1000);
    bool loaded = true;
    PrintCapture capture(1);
    // The load on the planted entry runs inside returnsWithin, given the entry's path.
    returnsWithin([&] { loaded = file.load(entry.path()); }, entry.path());
    EXPECT_FALSE(loaded);
    // The load must print exactly one line naming the path.
    const std::string text = capture.text();  // taken once: the capture ends there
    EXPECT_EQ(1, linesMentioning(splitLines(text), "JsonFile.load(), " + entry.path())) << text;
    entry.expectLeftAlone();
    file.put("a", "1");
    bool written = false;
    returnsWithin([&] { written = file.write(entry.path()); }, entry.path());
    entry.expectTargetUntouched();
    // Only a planted FIFO gives way to a regular file; for the other kinds write answers false and
    // the entry stays as planted.
    EXPECT_EQ(plant.kind == Plant::kFifo, written);
    if (written) {
      EXPECT_TRUE(isRegularEntry(entry.path()));
    } else {
      entry.expectLeftAlone();
    }
  }
}
