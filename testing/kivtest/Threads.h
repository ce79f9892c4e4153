// How many threads the test process runs: a download's thread ends once its
// result is ready to be handed back, so a test that must know that every
// download has got that far waits for the count to fall back.
#ifndef KIVTEST_THREADS_H
#define KIVTEST_THREADS_H

#include "kivtest/Wait.h"

namespace kivtest {

// The number of threads of this process that have not ended; -1 when the
// system cannot tell.
int LiveThreadCount();

// Waits, without retrieving messages, until LiveThreadCount() is at most
// `count`; false if `timeoutMs` passes first.
inline bool WaitForThreadCountAtMost(int count, int timeoutMs) {
    return SleepUntil([count] { return LiveThreadCount() <= count; }, timeoutMs);
}

}  // namespace kivtest

#endif
