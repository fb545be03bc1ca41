#pragma once

#include <cstdint>

class SeisServerState;

// The sessions that run now, for the shutdown: the main thread asks every
// one of them to write its buffered records to their minute files, each on
// its own thread (a session's archive is used by its thread only), and
// waits for them. The registry never calls into a session; it only keeps
// flags by address, so a session that ends meanwhile simply leaves.

// How long the shutdown waits for the sessions' writes.
constexpr int64_t kShutdownFlushMicros = 5000000;
// How often the waiting thread looks at the flags.
constexpr int64_t kShutdownFlushPollMicros = 10000;

// A session's own thread: entered at the start of its run loop, left at its
// end (and by its destructor; leaving twice is harmless). True when a flush
// has begun already: nobody will ask this session to write, so it must
// write every record as soon as it is stored, and nobody waits for it.
bool registerSession(SeisServerState* session);
void unregisterSession(SeisServerState* session);

// True once a flush has begun: the hub is closing, and no new session
// should be started.
bool isFlushBegun();

// The session's thread, once per pass: true once after a flush was asked
// for; the session then writes its records and calls flushDone.
bool takeFlushRequest(SeisServerState* session);
void flushDone(SeisServerState* session);

// Asks every registered session to write its buffered records and waits,
// through the clock, until each has done so or left, at most boundMicros.
// A session calling from its own thread passes itself as self: it writes
// its own records here and is not waited for. Returns how many sessions did
// not answer in time.
int flushLiveSessions(int64_t boundMicros, SeisServerState* self = nullptr);

int liveSessionCount();

// Tests only: forgets that a flush began, so sessions registered from now
// on are asked by the next flush again.
void forgetFlushForTests();
