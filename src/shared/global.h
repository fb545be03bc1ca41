#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <mutex>
#include <string>

// Free functions every part of the hub uses: sleeping, clocks, calendar
// conversion, random numbers, console printing, user folders, thread exit,
// small text helpers, and the file and folder functions. None of them logs
// to a Log; the few messages they have go to standard output through
// printMsg/printTimed and are seen only while printing is on.

// Sleeping and clocks. All reads and sleeps go through the Clock seam.

// Small text helpers.

// Files and folders. Folder walks never follow symbolic links, skip names
// starting with '.' and look at no more than 9999 entries of one folder.

// Whole files and lines.

