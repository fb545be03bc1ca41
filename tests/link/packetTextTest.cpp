/*
 * Tests the parser that turns a text line into a MorvathPacket, and the writer that turns a
 * firmware image into a text of numbered lines. PacketLine.Table feeds parsePacketLine one line
 * per row and compares the packet's type, local flag and payloadOf result. The FirmwareText tests
 * write an image into a TempDir and fix a FakeClock so the output name is known in advance. They
 * compare makeFirmwareText's file with expectedFirmwareText and check that firmwareTextBytes
 * predicts its size. They also check that neither the image nor the text is opened through a
 * planted link.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "link/packetText.h"
#include "shared/files.h"
#include "shared/folders.h"
#include "support/ConsoleCapture.h"
#include "support/FakeClock.h"
#include "support/TempDir.h"
#include "support/files.h"
#include "support/linkFrames.h"

namespace {

// Each value from 0 to 255 becomes one character, so payloads holding NUL and high bytes can be
// spelled out; bytes({1, 0}) is a two-character string.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// The pattern (i*7+3) & 0xFF gives the same bytes for a given size on every run: index 0 gives 3,
// index 1 gives 10, and index 37 gives 262 & 0xFF = 6.
std::string imageBytes(std::size_t n) {
  std::string image(n, '\0');
  for (std::size_t i = 0; i < n; ++i) image[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return image;
}

// The firmware text as its lines are specified: block, length, CRC-32 of
// the block from zlib, the bytes in lower-case hex.
std::string expectedFirmwareText(const std::string& image) {
  std::string text;
  // A block starts at every multiple of 64 below the size, so 130 bytes give blocks 0, 1 and 2 of
  // 64, 64 and 2 bytes, and an empty image gives an empty text.
  for (std::size_t block = 0; block * 64 < image.size(); ++block) {
    // substr stops at the end of the image, so the last block is shorter rather than padded.
    const std::string part = image.substr(block * 64, 64);
    // Starting crc32 from 0 gives each block its own CRC, not one chained from the block before.
    const auto check = static_cast<unsigned>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size())));
    char head[64];
    // %08x pads the CRC to eight hex digits; the hex bytes that follow open with b' and close with
    // ' before the newline.
    std::snprintf(head, sizeof head, "8a flash_write %d %d %08x b'", static_cast<int>(block),
                  static_cast<int>(part.size()), check);
    text += head;
    // Reading the bytes as unsigned char keeps bytes above 0x7F from printing as sign-extended
    // values, which the 3-byte buffer would cut to "ff".
    for (unsigned char c : part) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", c);
      text += hex;
    }
    text += "'\n";
  }
  return text;
}

}  // namespace

TEST(PacketLine, Table) {
  // Silences what the parser prints for odd rows, such as the 3-digit piece.
  QuietConsole quiet;
  struct Row {
    const char* why;
    std::string line;
    bool made;
    int type;
    int local;
    std::string payload;
  };
  // 600 characters run past the 512-character cut, so both long rows reach it.
  const std::string longRest(600, 'a');
  // In every row the first two characters are read as the type and the third is used up as a
  // separator or local mark, so "feed 5" gives 0xFE and "d 5", and "hello world" gives "lo world".
  // Eight hex digits give four bytes, lowest first ([12345678] gives 78 56 34 12), and [0001]
  // gives 01 00. The long question keeps 3 + 509 = 512 characters.
  const Row rows[] = {
      {"a plain command", "8A sampling 0", true, 0x8A, 0, "sampling 0"},
      {"lower-case type digits", "8a status", true, 0x8A, 0, "status"},
      {"a question quotes its key", "8A-? gain", true, 0x8A, 1, "? \"gain\""},
      {"a setting quotes its key", "8A gain=4", true, 0x8A, 0, "\"gain\"=4"},
      {"the value stops at the next '='", "8A gain=4=5", true, 0x8A, 0, "\"gain\"=4"},
      {"'l' marks local", "8Alreboot", true, 0x8A, 1, "reboot"},
      {"'L' marks local", "8ALreboot", true, 0x8A, 1, "reboot"},
      {"a separator with nothing after it is not local", "8A-", true, 0x8A, 0, ""},
      {"a header-only ACK", "FF", true, 0xFF, 0, ""},
      {"hex-looking text is that type: a NACK", "feed 5", true, 0xFE, 0, "d 5"},
      {"trailing blanks go", "8A status   ", true, 0x8A, 0, "status"},
      {"a rest of blanks keeps its first", "8A    ", true, 0x8A, 0, " "},
      {"one or two characters stand as they are", "8A ?", true, 0x8A, 0, "?"},
      {"a TAB ends the line", "8A status\tsampling 0", true, 0x8A, 0, "status"},
      {"a CR ends the line", "8A status\r\n", true, 0x8A, 0, "status"},
      {"a long command is cut at 512", "8A " + longRest, true, 0x8A, 0, std::string(512, 'a')},
      {"a long question is cut at 512", "8A ?x" + longRest, true, 0x8A, 0, "? \"" + std::string(509, 'a')},
      {"pieces: a short and a text", "87 [0001]\"hello\"", true, 0x87, 0, bytes({1, 0}) + "hello"},
      {"pieces of 8 and 2 digits", "81 [12345678][00000000][01][00][00][04]", true, 0x81, 0,
       bytes({0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 1, 0, 0, 4})},
      {"a 3-digit piece gives nothing, the rest stands", "81 [123]", true, 0x81, 0, "[123]"},
      {"a 3-digit piece beside a good one", "81 [123][ab]", true, 0x81, 0, bytes({0xAB})},
      {"either closer closes either opener", "86 \"ab][cd\"", true, 0x86, 0, "ab" + bytes({0xCD})},
      {"no piece: the rest as it stands", "86 /settings.ss", true, 0x86, 0, "/settings.ss"},
      {"an unclosed piece is dropped", "86 [01]\"abc", true, 0x86, 0, bytes({1})},
      {"pieces only in the first 100 characters", "86 " + std::string(96, 'x') + "[01][02]", true, 0x86, 0,
       bytes({1})},
      {"no type digits read as 0", "hello world", true, 0x00, 1, "lo world"},
      {"one character", "8", false, 0, 0, ""},
      {"nothing printable", "\t8A status", false, 0, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    std::unique_ptr<MorvathPacket> pkt = parsePacketLine(r.line.c_str());
    // ASSERT leaves the test at the first row whose creation result differs, before a null packet
    // could be dereferenced below.
    ASSERT_EQ(r.made, pkt != nullptr);
    if (!r.made) continue;
    EXPECT_EQ(r.type, pkt->type);
    EXPECT_EQ(r.local, pkt->local);
    EXPECT_EQ(r.payload, payloadOf(*pkt));
  }
}

TEST(PacketLine, BadIntegerLengthIsReported) {
  PrintCapture capture(1);
  // Only the printed line matters here, so the returned packet is dropped.
  parsePacketLine("81 [123]");
  EXPECT_EQ("BAD INTEGER LENGTH len=3 value=[123]\n", capture.text());
}

// 130 bytes give a short last block, 64 bytes exactly one block, and 64001 bytes give 1001 blocks
// whose numbers reach four digits.
TEST(FirmwareText, BlocksOf64WithTheirOwnCrc) {
  TempDir tmp;
  // A fixed clock fixes the seconds that appear in the output name.
  FakeClock clock(1680825600LL * 1000000);
  for (std::size_t size : {std::size_t{130}, std::size_t{64}, std::size_t{64001}}) {
    SCOPED_TRACE(size);
    const std::string image = imageBytes(size);
    tmp.write("Morvath.bin", image);
    char name[256];
    const int lines = makeFirmwareText(tmp.path().c_str(), name);
    // (size + 63) / 64 rounds up: 130 gives 193 / 64 = 3 lines.
    EXPECT_EQ(static_cast<int>((size + 63) / 64), lines);
    // The 'l' after the time stays in the name.
    EXPECT_EQ(tmp.path() + "Pel.1680825600l.pkt", name);
    EXPECT_EQ(expectedFirmwareText(image), readWholeFile(name));
    // Once its text is written, the image is expected to be gone.
    EXPECT_FALSE(tmp.exists("Morvath.bin"));
    // Every size writes to the same name, so the text is removed before the next size runs.
    std::remove(name);
  }
}

TEST(FirmwareText, TextThatCannotBeCreatedKeepsTheImage) {
  TempDir tmp;
  FakeClock clock(1680825600LL * 1000000);
  tmp.write("Morvath.bin", imageBytes(130));
  // Writing a file inside "Pel.1680825600l.pkt" makes that name a folder, so the text cannot be
  // created there.
  tmp.write("Pel.1680825600l.pkt/blocker", "");  // a folder where the text would go
  char name[256];
  {
    QuietConsole quiet;
    // A return of 0 lines marks the failure.
    EXPECT_EQ(0, makeFirmwareText(tmp.path().c_str(), name));
  }
  // The image must survive a failed conversion byte for byte.
  EXPECT_EQ(imageBytes(130), tmp.read("Morvath.bin"));
  // A folder that does not exist also gives 0.
  EXPECT_EQ(0, makeFirmwareText((tmp.path() + "missing/").c_str(), name));
}

// The size known in advance is the size written, across the edges of a
// block and of the block numbers' digits.
TEST(FirmwareText, SizeIsKnownBeforeWriting) {
  TempDir tmp;
  FakeClock clock(1680825600LL * 1000000);
  // An empty image gives no lines, and so zero bytes.
  EXPECT_EQ(0, firmwareTextBytes(0));
  // The sizes sit on both sides of the edges where the length field or the block number gains a
  // digit: 641 bytes reach block 10, 6401 block 100, 64001 block 1000 and 640001 block 10000.
  for (std::size_t size : {1, 63, 64, 65, 640, 641, 6400, 6401, 64000, 64001, 640001}) {
    SCOPED_TRACE(size);
    tmp.write("Morvath.bin", imageBytes(size));
    char name[256];
    ASSERT_GT(makeFirmwareText(tmp.path().c_str(), name), 0);
    // The size of the file actually written is compared with the prediction made from the image
    // size alone.
    EXPECT_EQ(static_cast<long long>(fileSize(name)), firmwareTextBytes(static_cast<long long>(size)));
    std::remove(name);
  }
}

// The image and the text lie in a folder every user may write to: neither
// is ever opened through a link planted there.
TEST(FirmwareText, NeverThroughALink) {
  TempDir tmp;
  FakeClock clock(1680825600LL * 1000000);
  QuietConsole quiet;
  // The victim lies outside the folders the conversion works in, and its content must still read
  // "precious" afterwards.
  tmp.write("outside/victim", "precious");
  const std::string victim = tmp.file("outside/victim");
  struct Row {
    const char* why;
    const char* link;  // the name planted as a link to the victim
  };
  const Row rows[] = {
      {"the text's name is a link", "Pel.1680825600l.pkt"},
      {"the image is a link", "Morvath.bin"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    // Each row gets its own folder, named after its planted link plus ".d", so the rows share no
    // files.
    const std::string folder = tmp.path() + std::string(r.link) + ".d/";
    makeDirs(folder.c_str(), true);
    // When the link stands where the text goes, a real image is supplied so the conversion gets as
    // far as creating the text.
    if (std::string(r.link) != "Morvath.bin") writeWholeFile(folder + "Morvath.bin", imageBytes(130));
    ASSERT_EQ(0, plantLink(victim.c_str(), (folder + r.link).c_str()));
    char name[256];
    // Either link is expected to make the whole conversion fail.
    EXPECT_EQ(0, makeFirmwareText(folder.c_str(), name));
    EXPECT_EQ("precious", tmp.read("outside/victim"));
    NameList made;
    listFilesIn(folder, made, false);
    // The listing holds only the real image in the text-link row and nothing in the image-link
    // row, so no text is left in either.
    EXPECT_EQ(std::string(r.link) != "Morvath.bin" ? NameList{"Morvath.bin"} : NameList{}, made);
  }
}
