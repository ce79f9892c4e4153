// Waiting for a state with a deadline, without retrieving messages.
#ifndef KIVTEST_WAIT_H
#define KIVTEST_WAIT_H

#include <chrono>
#include <functional>
#include <thread>

namespace kivtest {

// Checks `done` every 2 ms until it holds or `timeoutMs` has passed;
// returns done(). Messages stay queued, so completions are not handed back.
inline bool SleepUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kivtest

#endif
