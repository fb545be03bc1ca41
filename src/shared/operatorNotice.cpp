/*
 * setOperatorNotices stores the hub Log and an error stream in atomics. operatorNotice formats one
 * line and writes it to each destination that is set.
 */
#include "shared/operatorNotice.h"

#include <atomic>
#include <cstdarg>
#include <initializer_list>

#include "shared/Log.h"
#include "shared/fixedText.h"

namespace {

std::atomic<Log*> noticeLog{nullptr};
std::atomic<FILE*> noticeStream{nullptr};

}  // namespace

void setOperatorNotices(Log* hubLog, FILE* err) {
  noticeLog.store(hubLog);
  noticeStream.store(err);
}

void operatorNotice(Log* log, const char* format, ...) {
  char line[Log::kLineSize];
  va_list args;
  va_start(args, format);
  formatCutV(line, sizeof line, format, args);
  va_end(args);
  Log* hubLog = noticeLog.load();
  // The caller's Log is skipped when it is the hub Log, so the line is not written twice.
  for (Log* to : {hubLog, log != hubLog ? log : nullptr}) {
    if (to == nullptr) continue;
    to->print(line, false);
    to->println(nullptr);  // at once, whatever the verbosity
  }
  FILE* err = noticeStream.load();
  if (err != nullptr) {
    std::fprintf(err, "%s\n", line);
    std::fflush(err);
  }
}
