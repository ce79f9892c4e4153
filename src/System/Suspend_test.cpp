// Suspending a running thread, which only Windows offers (on POSIX,
// Thread::Suspend always fails); built into the Windows suite.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "System/Thread.h"
#include "kivtest/Wait.h"

namespace {

class Ticking : public System::Thread::Thread {
public:
    ~Ticking() override { Stop(); }
    std::atomic<long> ticks{0};

protected:
    std::uint32_t Run() override {
        while (!StopRequested()) {
            ++ticks;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return 0;
    }
};

// Whether the thread stays still for a while.
bool Frozen(const Ticking& thread) {
    const long before = thread.ticks.load();
    return !kivtest::SleepUntil([&] { return thread.ticks.load() != before; }, 50);
}

TEST(ThreadSuspend, SuspendedTwiceIsResumedTwiceByStop) {
    Ticking thread;
    ASSERT_TRUE(thread.Start(false));
    ASSERT_TRUE(kivtest::SleepUntil([&] { return thread.ticks.load() > 0; }, 10000));
    ASSERT_TRUE(thread.Suspend());
    ASSERT_TRUE(thread.Suspend());
    EXPECT_TRUE(Frozen(thread));
    EXPECT_TRUE(thread.Stop());  // resumes twice, then joins
}

TEST(ThreadSuspend, ResumeOnceOfTwoSuspendsKeepsItStopped) {
    Ticking thread;
    ASSERT_TRUE(thread.Start(false));
    ASSERT_TRUE(kivtest::SleepUntil([&] { return thread.ticks.load() > 0; }, 10000));
    ASSERT_TRUE(thread.Suspend());
    ASSERT_TRUE(thread.Suspend());
    ASSERT_TRUE(thread.Resume());
    EXPECT_TRUE(Frozen(thread));
    ASSERT_TRUE(thread.Resume());
    EXPECT_FALSE(Frozen(thread));
    EXPECT_TRUE(thread.Stop());
}

}  // namespace
