#include "platform/Platform.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kivtest/MessagePump.h"
#include "kivtest/TempDir.h"
#include "kivtest/Wait.h"

namespace {

using platform::ThreadId;

constexpr std::uint32_t kLongWait = 10000;  // ms; only reached if something is broken

// Runs `Body::Run(argument)` as a platform thread routine.
template <class Body>
unsigned KIV_PLATFORM_STDCALL Routine(void* argument) {
    Body::Run(argument);
    return 0;
}

struct RecordId {
    static void Run(void* argument) {
        static_cast<std::atomic<ThreadId>*>(argument)->store(platform::CurrentThreadId());
    }
};

// ---- threads -------------------------------------------------------------------

TEST(PlatformThread, RunsTheRoutineOnANewThreadAndJoinWaitsForIt) {
    std::atomic<ThreadId> ranOn{0};
    platform::Thread* thread = platform::StartThread(Routine<RecordId>, &ranOn, false);
    ASSERT_NE(thread, nullptr);
    platform::JoinThread(thread);
    EXPECT_NE(ranOn.load(), 0u);  // joined only once the routine had run
    EXPECT_NE(ranOn.load(), platform::CurrentThreadId());
}

TEST(PlatformThread, StartedSuspendedRunsOnlyOnceResumed) {
    std::atomic<ThreadId> ranOn{0};
    platform::Thread* thread = platform::StartThread(Routine<RecordId>, &ranOn, true);
    ASSERT_NE(thread, nullptr);
    EXPECT_FALSE(kivtest::SleepUntil([&] { return ranOn.load() != 0; }, 100));
    EXPECT_EQ(platform::ResumeThread(thread), 1u);
    ASSERT_TRUE(kivtest::SleepUntil([&] { return ranOn.load() != 0; }, kLongWait));
    EXPECT_EQ(platform::ResumeThread(thread), 0u);  // not suspended any more
    platform::JoinThread(thread);
}

TEST(PlatformThread, RefusesWhatItCannotRun) {
    EXPECT_EQ(platform::StartThread(nullptr, nullptr, false), nullptr);
    EXPECT_EQ(platform::SuspendThread(nullptr), platform::kSuspendFailed);
    EXPECT_EQ(platform::ResumeThread(nullptr), platform::kSuspendFailed);
    platform::JoinThread(nullptr);
    platform::ReleaseThread(nullptr);
}

TEST(PlatformThread, ReleasedThreadRunsOnToItsEnd) {
    std::atomic<ThreadId> ranOn{0};
    platform::ReleaseThread(platform::StartThread(Routine<RecordId>, &ranOn, false));
    EXPECT_TRUE(kivtest::SleepUntil([&] { return ranOn.load() != 0; }, kLongWait));
}

// ---- semaphores ----------------------------------------------------------------

TEST(PlatformSemaphore, CountsUpToItsMaximumAndNoFurther) {
    platform::Semaphore* semaphore = platform::CreateSemaphore(3, nullptr);
    ASSERT_NE(semaphore, nullptr);
    EXPECT_EQ(platform::WaitSemaphore(semaphore, 0), platform::kWaitTimeout);  // starts at 0
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(platform::ReleaseSemaphore(semaphore)) << i;
    EXPECT_FALSE(platform::ReleaseSemaphore(semaphore));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(platform::WaitSemaphore(semaphore, 0), platform::kWaitObject0) << i;
    EXPECT_EQ(platform::WaitSemaphore(semaphore, 50), platform::kWaitTimeout);
    platform::CloseSemaphore(semaphore);
}

TEST(PlatformSemaphore, ReleaseWakesAWaiterOnAnotherThread) {
    platform::Semaphore* semaphore = platform::CreateSemaphore(1, nullptr);
    ASSERT_NE(semaphore, nullptr);
    std::atomic<std::uint32_t> result{platform::kWaitFailed};
    std::thread waiter([&] { result = platform::WaitSemaphore(semaphore, platform::kInfinite); });
    EXPECT_TRUE(platform::ReleaseSemaphore(semaphore));
    waiter.join();
    EXPECT_EQ(result.load(), platform::kWaitObject0);
    platform::CloseSemaphore(semaphore);
}

TEST(PlatformSemaphore, RefusesNoRoomAndNoSemaphore) {
    EXPECT_EQ(platform::CreateSemaphore(0, nullptr), nullptr);
    EXPECT_EQ(platform::CreateSemaphore(-1, nullptr), nullptr);
    EXPECT_FALSE(platform::ReleaseSemaphore(nullptr));
    EXPECT_EQ(platform::WaitSemaphore(nullptr, 0), platform::kWaitFailed);
    platform::CloseSemaphore(nullptr);
}

// ---- recursive locks -----------------------------------------------------------

TEST(PlatformLock, OtherThreadEntersOnlyAfterEveryLeave) {
    platform::RecursiveLock lock;
    lock.Enter();
    lock.Enter();  // a second enter on the same thread does not block
    std::atomic<bool> entered{false};
    std::thread other([&] {
        lock.Enter();
        entered = true;
        lock.Leave();
    });
    EXPECT_FALSE(kivtest::SleepUntil([&] { return entered.load(); }, 50));
    lock.Leave();
    EXPECT_FALSE(kivtest::SleepUntil([&] { return entered.load(); }, 50));  // still held once
    lock.Leave();
    other.join();
    EXPECT_TRUE(entered.load());
}

// ---- messages ------------------------------------------------------------------

struct Pump {
    std::atomic<ThreadId> id{0};
    std::atomic<std::uintptr_t> received{0};
    std::atomic<int> hookCalls{0};
    std::atomic<bool> finish{false};  // set by the test when the thread may end
    static void Run(void* argument) {
        auto* self = static_cast<Pump*>(argument);
        kivtest::EnsureMessageQueue();
        self->id = platform::CurrentThreadId();
        kivtest::Message msg;
        if (kivtest::WaitOneMessage(&msg)) self->received = msg.wParam;
        // Windows removes the hooks on a thread when it ends; stay until the
        // test has removed this one itself.
        kivtest::SleepUntil([self] { return self->finish.load(); }, kLongWait);
    }
};
Pump* pump = nullptr;

std::intptr_t KIV_PLATFORM_STDCALL CountingHook(int code, std::uintptr_t wParam, std::intptr_t lParam) {
    ++pump->hookCalls;
    return platform::CallNextHook(nullptr, code, wParam, lParam);
}

TEST(PlatformMessages, PostAndHookReachAThreadByItsId) {
    Pump state;
    pump = &state;
    platform::Thread* thread = platform::StartThread(Routine<Pump>, &state, false);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(kivtest::SleepUntil([&] { return state.id.load() != 0; }, kLongWait));
    const ThreadId id = state.id.load();
    platform::HookHandle hook = platform::SetGetMessageHook(CountingHook, id);
    ASSERT_NE(hook, nullptr);

    EXPECT_EQ(platform::PostToThread(id, 0x8000, 99, 0), platform::PostResult::Posted);
    ASSERT_TRUE(kivtest::SleepUntil([&] { return state.received.load() != 0; }, kLongWait));
    EXPECT_EQ(state.received.load(), 99u);
    EXPECT_EQ(state.hookCalls.load(), 1);

    EXPECT_TRUE(platform::Unhook(hook));
    EXPECT_FALSE(platform::Unhook(hook));
    state.finish = true;
    platform::JoinThread(thread);
    // Its queue ended with it.
    EXPECT_EQ(platform::PostToThread(id, 0x8000, 1, 0), platform::PostResult::NoQueue);
}

}  // namespace

// Each start-up appends; nothing already in the file is lost.
TEST(PlatformTrace, AFileIsAppendedToAndAMissingDirectoryRefused) {
    kivtest::TempDir dir;
    const std::string path = dir.Path("trace.log");
    for (const char* line : {"one\n", "two\n"}) {
        platform::TraceOutput* output = platform::OpenTraceOutput(path.c_str());
        ASSERT_NE(output, nullptr);
        platform::WriteTraceLine(output, line, 4);
        platform::CloseTraceOutput(output);
    }
    EXPECT_EQ(kivtest::ReadFile(path), "one\ntwo\n");
    EXPECT_EQ(platform::OpenTraceOutput(dir.Path("missing/trace.log").c_str()), nullptr);
    EXPECT_EQ(platform::OpenTraceOutput(""), nullptr);
    EXPECT_EQ(platform::OpenTraceOutput(nullptr), nullptr);
    platform::CloseTraceOutput(nullptr);
}
