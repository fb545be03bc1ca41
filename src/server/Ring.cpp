#include "server/Ring.h"

Ring hubRing;

void Ring::setLog(Log* log) {
  _log.store(log);
}

int Ring::start() {
  return 1;
}

void Ring::stop() {}
