#pragma once

#include <cstddef>

// Where "%USB" of an archive template points: the mount point of the first
// removable drive. A drive counts as removable when the kernel marks its
// disk so (the "removable" flag of the block device or of the disk that
// holds the partition). The mount table is read afresh on every call, so a
// stick plugged in or pulled out is seen at the next path.

// The mount point of the first removable drive in mount-table order, cut at
// size - 1 characters. False, with out "", when there is none (no message).
bool firstDrive(char* out, std::size_t size);

// The same over the given mount table (the format of /proc/self/mounts) and
// block-device folder (the layout of /sys/class/block).
bool firstDriveFrom(const char* mountsPath, const char* blockDir, char* out, std::size_t size);
