/*
 * Holds only an atomic Log pointer; start and stop do nothing.
 */
#include "server/Ring.h"

Ring hubRing;

void Ring::setLog(Log* log) {
  _log.store(log);
}

void Ring::releaseLog(Log* log, Log* replacement) {
  Log* expected = log;
  _log.compare_exchange_strong(expected, replacement);
}

int Ring::start() {
  return 1;
}

void Ring::stop() {}
