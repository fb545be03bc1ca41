/*
 * Default entry of each session thread (unless a test supplies another); passes its arguments to
 * connectionThreadMain with SeisServerState.
 */
#include "server/SeisServerState.h"
#include "server/serverThreads.h"

void* serverTask(void* args) {
  return connectionThreadMain<SeisServerState>(args);
}
