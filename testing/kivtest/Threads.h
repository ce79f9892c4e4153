// How many threads the test process runs: a download's thread ends once its
// result is ready to be handed back, so a test that must know that every
// download has got that far waits for the count to fall back.
#ifndef KIVTEST_THREADS_H
#define KIVTEST_THREADS_H

#include <chrono>
#include <thread>

namespace kivtest {

// The number of threads of this process that have not ended; -1 when the
// system cannot tell.
int LiveThreadCount();

// Waits, without retrieving messages, until LiveThreadCount() is at most
// `count`; false if `timeoutMs` passes first.
inline bool WaitForThreadCountAtMost(int count, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (LiveThreadCount() > count) {
        if (std::chrono::steady_clock::now() >= end) return LiveThreadCount() <= count;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kivtest

#endif
