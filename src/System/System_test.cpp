/*
 * Tests the Thread lifecycle through a counting subclass, and the Semaphore's bounds. The thread
 * tests cover refused starts, suspended starts, a stop that lands before Run, and Wait's single
 * join. The semaphore tests cover the five-count cap, a wake-up across threads, and closing only a
 * handle that was created.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "System/Semaphore.h"
#include "System/Thread.h"
#include "kivtest/Wait.h"

namespace {

using System::Semaphore;

// Counts its runs; with `untilStopped` it spins until asked to stop.
class CountingThread : public System::Thread::Thread {
public:
    explicit CountingThread(bool untilStopped = false) : untilStopped(untilStopped) {}
    // The base destructor only releases the handle, so without this Stop a thread left running by
    // a failed assertion would go on touching this object's counters after it is gone.
    ~CountingThread() override { Stop(); }

    std::atomic<int> runs{0};
    std::atomic<long> ticks{0};
    std::atomic<bool> runEnded{false};

protected:
    std::uint32_t Run() override {
        ++runs;
        while (untilStopped && !StopRequested()) {
            ++ticks;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        runEnded = true;
        return 7;
    }

private:
    const bool untilStopped;
};

TEST(Thread, NeverStartedStopsAtOnce) {
    CountingThread thread;
    EXPECT_FALSE(thread.Stop());
    EXPECT_EQ(thread.runs.load(), 0);
}

TEST(Thread, StartedSuspendedRunsOnlyOnceResumed) {
    CountingThread thread;
    ASSERT_TRUE(thread.Start(true));
    // Expected false: a thread held before Run must not count a run within 100 ms.
    EXPECT_FALSE(kivtest::SleepUntil([&] { return thread.runs.load() != 0; }, 100));
    EXPECT_TRUE(thread.Resume());
    EXPECT_TRUE(kivtest::SleepUntil([&] { return thread.runs.load() == 1; }, 10000));
    EXPECT_TRUE(thread.Stop());
}

TEST(Thread, WaitLetsASuspendedThreadRunAndEnd) {
    CountingThread thread;
    ASSERT_TRUE(thread.Start(true));
    EXPECT_TRUE(thread.Wait());
    EXPECT_EQ(thread.runs.load(), 1);
    // Wait nulls the handle after the join, so a second Wait has nothing to wait for.
    EXPECT_FALSE(thread.Wait());  // joined once; nothing left to wait for
}

TEST(Thread, StopRequestedBeforeResumeSkipsRun) {
    CountingThread thread;
    ASSERT_TRUE(thread.Start(true));
    thread.RequestStop();
    EXPECT_TRUE(thread.Stop());  // lets it go, then waits for its end
    // ThreadProc checks the stop flag before calling Run, so a stop set while the thread is still
    // held skips Run entirely.
    EXPECT_EQ(thread.runs.load(), 0);
}

TEST(Thread, StartIsRefusedUntilStopThenRunsAgain) {
    CountingThread thread;
    ASSERT_TRUE(thread.Start(false));
    EXPECT_FALSE(thread.Start(false));
    ASSERT_TRUE(kivtest::SleepUntil([&] { return thread.runEnded.load(); }, 10000));
    EXPECT_FALSE(thread.Start(false));  // ended by itself, but not stopped
    EXPECT_TRUE(thread.Stop());
    // The first Stop joined the thread and cleared the handle; this one finds nothing to wait for.
    EXPECT_FALSE(thread.Stop());
    // Reset, so that the wait below sees the second run end and not the first.
    thread.runEnded = false;
    ASSERT_TRUE(thread.Start(false));  // clears the stop request
    // Run before stopping: a stop requested before the new thread gets
    // going skips Run, and whether it does get going first is up to the
    // scheduler.
    ASSERT_TRUE(kivtest::SleepUntil([&] { return thread.runEnded.load(); }, 10000));
    EXPECT_TRUE(thread.Stop());
    EXPECT_EQ(thread.runs.load(), 2);
}

TEST(Thread, StopReturnsOnlyOnceRunHasSeenTheRequestAndEnded) {
    CountingThread thread(true);
    ASSERT_TRUE(thread.Start(false));
    ASSERT_TRUE(kivtest::SleepUntil([&] { return thread.ticks.load() > 0; }, 10000));
    EXPECT_TRUE(thread.Stop());
    // Stop returns only after the join, so Run's last store is already visible here.
    EXPECT_TRUE(thread.runEnded.load());
    EXPECT_EQ(thread.runs.load(), 1);
}

TEST(Semaphore, CountsUpToFiveAndNoFurther) {
    Semaphore semaphore;
    ASSERT_TRUE(semaphore.Create(nullptr));
    EXPECT_FALSE(semaphore.Create(nullptr));  // the first stays in use
    // From a count of 0, five releases reach kMaximumCount; the sixth is refused.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(semaphore.Release()) << i;
    EXPECT_FALSE(semaphore.Release());
    // Wait(0) takes each of the five counts without blocking; with none left, Wait(50) times out.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(semaphore.Wait(0), platform::kWaitObject0) << i;
    EXPECT_EQ(semaphore.Wait(50), platform::kWaitTimeout);
}

TEST(Semaphore, WakesAWaiterOnAnotherThread) {
    Semaphore semaphore;
    ASSERT_TRUE(semaphore.Create(nullptr));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        semaphore.Release();
    });
    // The 10 s limit only bounds a failure; the release lands after about 50 ms.
    EXPECT_EQ(semaphore.Wait(10000), platform::kWaitObject0);
    releaser.join();
}

TEST(Semaphore, CloseOnlyWhatWasCreated) {
    Semaphore never;
    EXPECT_FALSE(never.Close());
    EXPECT_EQ(never.Wait(0), platform::kWaitFailed);
    EXPECT_FALSE(never.Release());

    Semaphore once;
    ASSERT_TRUE(once.Create(nullptr));
    EXPECT_TRUE(once.Close());
    // Close nulled the handle, so a second Close returns false.
    EXPECT_FALSE(once.Close());
}

}  // namespace
