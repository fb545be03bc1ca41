#pragma once

#include "shared/Log.h"

// The process-wide Log that receives the MiniSEED library's messages. It
// exists before main runs; start-up names it "miniseed" once the base
// folder is known.
extern Log miniseedLog;

// The MiniSEED library's log callback: writes a non-null message to
// miniseedLog at once (Log::println); null is ignored.
void msLogPrint(const char* message);
