#pragma once

#include <string>

// Whether folder may be used as a folder the hub opens to every user and
// empties (the monitor folder, the archive's monitor buffer): false, with
// reason set to the words that finish "<folder> ...", when
// - folder is empty;
// - it exists and is not a folder, or its real path cannot be resolved;
// - it exists and resolves to "/", to baseDir or to a folder above baseDir
//   ("is the base folder or above it");
// - any element of it is ".." (whether or not it exists yet).
// A folder that does not exist yet passes on its text alone: call again
// once it is made, before changing its mode or deleting anything in it, so
// links met on the way are judged by where they lead. Logs nothing.
bool monitorFolderAllowed(const std::string& folder, const std::string& baseDir,
                          std::string& reason);

// The real path of path (links and "." / ".." resolved), or "" when it
// cannot be resolved.
std::string realPathOf(const char* path);

// True when target, a real path, is folder itself or a folder above it;
// false when folder cannot be resolved.
bool isFolderOrAbove(const std::string& target, const char* folder);
