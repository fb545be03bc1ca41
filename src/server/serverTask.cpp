#include "server/serverThreads.h"

namespace {

// Until the recorder session joins the hub, a connection is held for the
// short-session pause and closed.
class NoSession {
 public:
  int init(IO*, QhProps*, GapsTable*, Log* log) {
    Log::logf(log, "serverTask(), no session to run");
    return 0;
  }
  void run() {}
};

}  // namespace

void* serverTask(void* args) {
  return connectionThreadMain<NoSession>(args);
}
