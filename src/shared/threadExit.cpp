/*
 * Ends a worker thread from within; detaching first frees it without a join.
 */
#include "shared/threadExit.h"

#include <pthread.h>

void closePthread() {
  pthread_detach(pthread_self());
  pthread_exit(nullptr);
}
