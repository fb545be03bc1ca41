/*
 * Finds the mount point of the first mounted partition that the kernel flags as removable, either
 * on the partition itself or on the disk that holds it. firstDriveFrom reads the mount table line
 * by line, takes its first two fields and undoes their octal escapes. It then asks
 * isRemovableDevice, which reads the "removable" flag files of the block folder through flagSet. A
 * match whose copy into out succeeds ends the scan. Both files are opened afresh on every call and
 * no state is kept between calls.
 */
#include "naming/removableDrive.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "shared/fixedText.h"

namespace {

// The mount table writes blanks, tabs, newlines and backslashes in names as
// three octal digits after a backslash.
std::string unescapeMountField(const char* field) {
  std::string out;
  for (const char* p = field; *p != '\0'; ++p) {
    // Each digit is tested before the next byte is looked at, so a backslash near the end stops at
    // the terminator and is copied as it is.
    if (p[0] == '\\' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' &&
        p[3] <= '7') {
      // Example: "\040" gives (0<<6)|(4<<3)|0 = 32, a blank.
      out += static_cast<char>(((p[1] - '0') << 6) | ((p[2] - '0') << 3) | (p[3] - '0'));
      // Steps over the three digits; the loop's ++p then passes the last one.
      p += 3;
    } else {
      out += *p;
    }
  }
  return out;
}

bool flagSet(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  // Only the first byte counts, so an empty file reads EOF and gives false.
  const int c = std::fgetc(f);
  std::fclose(f);
  return c == '1';
}

// "sdb1" lies on "sdb", "mmcblk0p1" on "mmcblk0", "nvme0n1p2" on "nvme0n1".
std::string diskOf(const std::string& partition) {
  std::string disk = partition;
  while (!disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back()))) disk.pop_back();
  if (disk.size() > 1 && disk.back() == 'p' &&
      std::isdigit(static_cast<unsigned char>(disk[disk.size() - 2]))) {
    disk.pop_back();
  }
  return disk;
}

bool isRemovableDevice(const char* blockDir, const std::string& device) {
  // Entries whose device field is not under /dev/, such as proc or tmpfs, are never removable.
  if (device.compare(0, 5, "/dev/") != 0) return false;
  const std::string name = device.substr(device.rfind('/') + 1);
  // "." or ".." would turn the flag path into a folder outside the entry.
  if (name.empty() || name == "." || name == "..") return false;
  const std::string dir = std::string(blockDir) + "/";
  if (flagSet(dir + name + "/removable")) return true;
  const std::string disk = diskOf(name);
  // A whole disk such as "sda" strips to itself, and disk != name keeps its flag from being read
  // twice.
  return disk != name && !disk.empty() && flagSet(dir + disk + "/removable");
}

}  // namespace

bool firstDriveFrom(const char* mountsPath, const char* blockDir, char* out, std::size_t size) {
  // Without room for a terminator, out cannot even be set to "".
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  if (mountsPath == nullptr || blockDir == nullptr) return false;
  FILE* f = std::fopen(mountsPath, "r");
  if (f == nullptr) return false;
  char line[1024];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    char device[512];
    char mountPoint[512];
    // %511s keeps each field within its 512-byte buffer, and lines with fewer than two fields are
    // skipped.
    if (std::sscanf(line, "%511s %511s", device, mountPoint) != 2) continue;
    if (!isRemovableDevice(blockDir, unescapeMountField(device))) continue;
    const std::string point = unescapeMountField(mountPoint);
    found = !point.empty() && copyCutTo(out, size, point.c_str());
    // A match that could not be copied leaves out "" and the scan goes on.
    if (!found) out[0] = '\0';
  }
  std::fclose(f);
  return found;
}

bool firstDrive(char* out, std::size_t size) {
  return firstDriveFrom("/proc/self/mounts", "/sys/class/block", out, size);
}
