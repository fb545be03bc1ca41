#pragma once

// A firmware image in an upload folder: the last element of the path holds
// "Morvath" and ends in ".bin". A checksum or note beside the image
// ("Morvath.bin.md5", "notes-Morvath.bin.txt") and a folder whose name holds
// the word are ordinary files, never sent or flashed as firmware.
bool isFirmwareImageName(const char* path);
