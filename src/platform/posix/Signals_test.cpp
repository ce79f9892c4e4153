// What suspending threads does to the process's signal handlers on POSIX:
// the two signals it takes, when they reach a thread that is not ours, go
// on to the host's own handlers, with their details.
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Platform.h"

namespace {

constexpr int kMaxSignals = 64;
// What the host's handler saw, per signal: the number its siginfo carried.
std::atomic<int> seenSigno[kMaxSignals];

void HostHandler(int signal, siginfo_t* info, void*) {
    if (signal >= 0 && signal < kMaxSignals) seenSigno[signal].store(info->si_signo);
}

struct Spinning {
    std::atomic<std::uint64_t> count{0};
    std::atomic<bool> stop{false};
};

unsigned KIV_PLATFORM_STDCALL Spin(void* argument) {
    auto* self = static_cast<Spinning*>(argument);
    while (!self->stop.load()) {
        self->count.fetch_add(1);
        sched_yield();  // a system call, where ThreadSanitizer delivers signals
    }
    return 0;
}

// In a process of its own: the host's handlers, then a suspension (which
// takes two signals), then every real-time signal raised on this thread.
// Exits 0 when the suspension worked and the host saw each signal with
// its siginfo.
[[noreturn]] void HostHandlersAfterASuspension() {
    struct sigaction mine = {};
    mine.sa_flags = SA_SIGINFO;
    mine.sa_sigaction = &HostHandler;
    sigemptyset(&mine.sa_mask);
    for (int s = SIGRTMIN; s <= SIGRTMAX && s < kMaxSignals; ++s) sigaction(s, &mine, nullptr);

    Spinning spinning;
    platform::Handle thread = platform::BeginThread(&Spin, &spinning, false, nullptr);
    if (!platform::IsValid(thread)) std::exit(2);
    while (spinning.count.load() == 0) std::this_thread::yield();
    if (platform::SuspendThread(thread) != 0 || platform::ResumeThread(thread) != 1) std::exit(3);
    spinning.stop = true;
    if (platform::WaitForObject(thread, 10000) != platform::kWaitObject0) std::exit(4);
    platform::CloseHandle(thread);

    for (int s = SIGRTMIN; s <= SIGRTMAX && s < kMaxSignals; ++s) {
        raise(s);
        if (seenSigno[s].load() != s) std::exit(10);
    }
    std::exit(0);
}

TEST(PlatformSignals, TheHostsHandlersGetTheSignalsOfItsThreadsWithTheirDetails) {
    // A fresh process, re-executed: handlers taken by earlier tests in this
    // one cannot be undone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(HostHandlersAfterASuspension(), testing::ExitedWithCode(0), "");
}

}  // namespace
