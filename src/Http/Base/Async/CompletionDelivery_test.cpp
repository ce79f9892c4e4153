#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "Http/Base/Async/AsyncServiceBase.h"
#include "Http/Base/Async/HttpRequest.h"
#include "kivtest/kivtest.h"

namespace {

using Http::Base::AsyncServiceBase;
using Http::Base::kCompletionMessage;

class TestService : public AsyncServiceBase {
public:
    ~TestService() override {
        if (destroyed != nullptr) *destroyed = true;
    }

    std::function<void(TestService&)> onDispatch;
    int dispatches = 0;
    std::uint32_t lastThread = 0;
    bool* destroyed = nullptr;

    // What a worker does once a request is ready for hand-off.
    void RequestReady() { handOff.Send(); }

protected:
    // Each Dispatch looks once, and finds nothing to hand back.
    std::unique_ptr<Http::Base::HttpRequest> TakeReadyLocked(bool&) override {
        ++dispatches;
        lastThread = kivtest::CurrentThreadId();
        if (onDispatch) onDispatch(*this);
        return nullptr;
    }
};

void PostRaw(bool toWindow, std::uintptr_t wParam, std::intptr_t lParam) {
    if (!toWindow) {
        ASSERT_TRUE(
            kivtest::PostToThread(kivtest::CurrentThreadId(), kCompletionMessage, wParam, lParam));
    } else {
        ASSERT_TRUE(kivtest::PostToOwnWindow(kCompletionMessage, wParam, lParam));
    }
}

// Services are built on the test's thread, which thus becomes the start-up
// thread; each test leaves no service behind, so the hook comes and goes.
class CompletionDelivery : public testing::Test {
protected:
    void TearDown() override { kivtest::PumpFor(5); }
};

TEST_F(CompletionDelivery, WorkerPostIsDispatchedOnTheStartupThreadOnly) {
    auto* service = new TestService;
    std::thread worker([service] { EXPECT_EQ(service->PostCompletion(), platform::PostResult::Posted); });
    worker.join();
    EXPECT_EQ(service->dispatches, 0);  // nothing before the loop retrieves it
    ASSERT_TRUE(kivtest::PumpUntil([&] { return service->dispatches == 1; }, 5000));
    EXPECT_EQ(service->lastThread, kivtest::CurrentThreadId());
    AsyncServiceBase::Retire(service);
}

TEST_F(CompletionDelivery, PeekWithoutRemovalDispatchesAndRemovalDispatchesAgain) {
    auto* service = new TestService;
    ASSERT_EQ(service->PostCompletion(), platform::PostResult::Posted);
    kivtest::Message message;
    ASSERT_TRUE(kivtest::PeekOneMessage(false, &message));
    EXPECT_EQ(service->dispatches, 1);
    ASSERT_TRUE(kivtest::PeekOneMessage(true, &message));
    EXPECT_EQ(service->dispatches, 2);
    // The host's own loop still sees the message, unaltered.
    EXPECT_EQ(message.hwnd, nullptr);
    EXPECT_EQ(message.message, kCompletionMessage);
    EXPECT_EQ(message.wParam, reinterpret_cast<std::uintptr_t>(service));
    AsyncServiceBase::Retire(service);
}

TEST_F(CompletionDelivery, MessagesThatDoNotQualifyDispatchNothing) {
    auto* service = new TestService;
    const auto address = reinterpret_cast<std::uintptr_t>(service);
    PostRaw(false, address, 1234);                // wrong second tag
    PostRaw(true, address, kCompletionMessage);   // for a window
    PostRaw(false, 0, kCompletionMessage);        // names no service
    int notAService = 0;                          // never dereferenced
    PostRaw(false, reinterpret_cast<std::uintptr_t>(&notAService), kCompletionMessage);
    kivtest::PumpFor(50);
    EXPECT_EQ(service->dispatches, 0);

    // A negative code passes the message on without reading it.
    platform::Message genuine{nullptr, kCompletionMessage, address, kCompletionMessage};
    const auto message = reinterpret_cast<std::intptr_t>(&genuine);
    Http::Base::CompletionHookProc(-1, kivtest::kRemoveFlag, message);
    EXPECT_EQ(service->dispatches, 0);
    Http::Base::CompletionHookProc(0, kivtest::kRemoveFlag, message);
    EXPECT_EQ(service->dispatches, 1);
    AsyncServiceBase::Retire(service);
}

TEST_F(CompletionDelivery, MessageNamingADestroyedServiceIsPassedOn) {
    auto* keeper = new TestService;  // keeps the hook installed
    auto* doomed = new TestService;
    ASSERT_EQ(doomed->PostCompletion(), platform::PostResult::Posted);
    ASSERT_EQ(keeper->PostCompletion(), platform::PostResult::Posted);
    AsyncServiceBase::Retire(doomed);  // its message is still queued
    ASSERT_TRUE(kivtest::PumpUntil([&] { return keeper->dispatches == 1; }, 5000));
    AsyncServiceBase::Retire(keeper);
}

TEST_F(CompletionDelivery, NestedLoopInsideADispatchStillDispatches) {
    auto* service = new TestService;
    bool nestedSawSecond = false;
    service->onDispatch = [&](TestService& self) {
        if (self.dispatches != 1) return;
        self.PostCompletion();
        nestedSawSecond = kivtest::PumpUntil([&] { return self.dispatches == 2; }, 5000);
    };
    ASSERT_EQ(service->PostCompletion(), platform::PostResult::Posted);
    ASSERT_TRUE(kivtest::PumpUntil([&] { return service->dispatches >= 2; }, 5000));
    EXPECT_TRUE(nestedSawSecond);
    AsyncServiceBase::Retire(service);
}

TEST_F(CompletionDelivery, SecondServiceKeepsTheStartupThread) {
    auto* first = new TestService;
    TestService* second = nullptr;
    std::thread([&] { second = new TestService; }).join();
    ASSERT_EQ(second->PostCompletion(), platform::PostResult::Posted);
    ASSERT_TRUE(kivtest::PumpUntil([&] { return second->dispatches == 1; }, 5000));
    EXPECT_EQ(second->lastThread, kivtest::CurrentThreadId());
    AsyncServiceBase::Retire(second);
    AsyncServiceBase::Retire(first);
}

TEST_F(CompletionDelivery, LastServiceRemovesTheHookAndTheNextInstallsItAfresh) {
    auto* service = new TestService;
    AsyncServiceBase::Retire(service);

    std::uint32_t otherThread = 0, dispatchedOn = 0;
    int dispatches = 0;
    std::thread([&] {
        otherThread = kivtest::CurrentThreadId();
        auto* elsewhere = new TestService;
        elsewhere->PostCompletion();
        kivtest::PumpUntil([&] { return elsewhere->dispatches == 1; }, 5000);
        dispatches = elsewhere->dispatches;
        dispatchedOn = elsewhere->lastThread;
        AsyncServiceBase::Retire(elsewhere);
    }).join();
    EXPECT_EQ(dispatches, 1);
    EXPECT_EQ(dispatchedOn, otherThread);
}

// A refused wake-up leaves the hand-off to the host's next retrieval. When
// every message left in the queue is another service's wake-up, that
// retrieval must still hand back.
TEST_F(CompletionDelivery, RefusedWakeIsHandedBackWhenOnlyAnotherServicesMessagesAreLeft) {
    auto* busy = new TestService;
    auto* refused = new TestService;
    constexpr int kMostToTry = 20000;  // twice the limit of Windows and of the POSIX library
    int queued = 0;
    while (queued < kMostToTry && busy->PostCompletion() == platform::PostResult::Posted) ++queued;
    if (queued == kMostToTry) {
        AsyncServiceBase::Retire(refused);
        AsyncServiceBase::Retire(busy);
        GTEST_SKIP() << "this system's thread message queue takes " << kMostToTry
                     << " messages without refusing one";
    }
    refused->RequestReady();  // refused: the queue is full of `busy`'s wake-ups
    while (kivtest::PeekOneMessage(true)) {
    }
    // Each of `busy`'s messages is dispatched, and `refused` at least once;
    // the sweep may add a Dispatch of either.
    EXPECT_GE(busy->dispatches, queued);
    EXPECT_GE(refused->dispatches, 1);
    AsyncServiceBase::Retire(refused);
    AsyncServiceBase::Retire(busy);
}

// A refused wake-up makes the next retrieval hand back for every service,
// one after another. A callback of the first that runs a loop of its own (a
// modal dialog that waits for the second one's result) must see the second
// handed back inside that loop: nothing else will post for it.
TEST_F(CompletionDelivery, SweepGoesOnInsideALoopThatAnEarlierServicesCallbackRuns) {
    auto* first = new TestService;  // registered first: swept first
    auto* second = new TestService;
    constexpr std::uint32_t kHostMessage = 0x8123;
    constexpr int kMostToTry = 20000;  // twice the limit of Windows and of the POSIX library
    const std::uint32_t self = kivtest::CurrentThreadId();
    int queued = 0;
    while (queued < kMostToTry && kivtest::PostToThread(self, kHostMessage, 0, 0)) ++queued;
    if (queued == kMostToTry) {
        AsyncServiceBase::Retire(second);
        AsyncServiceBase::Retire(first);
        GTEST_SKIP() << "this system's thread message queue takes " << kMostToTry
                     << " messages without refusing one";
    }
    first->RequestReady();  // both refused: the queue is full
    second->RequestReady();
    bool inside = false;
    bool secondHandedBackInside = false;
    first->onDispatch = [&](TestService&) {
        if (inside) return;
        inside = true;
        secondHandedBackInside = kivtest::PumpUntil([&] { return second->dispatches > 0; }, 5000);
    };
    ASSERT_TRUE(kivtest::PeekOneMessage(true));
    EXPECT_TRUE(inside);
    EXPECT_TRUE(secondHandedBackInside);
    while (kivtest::PeekOneMessage(true)) {
    }
    AsyncServiceBase::Retire(second);
    AsyncServiceBase::Retire(first);
}

TEST_F(CompletionDelivery, RetireInsideItsOwnDispatchIsDeferredUntilItReturns) {
    auto* service = new TestService;
    bool stillUsable = false, destroyed = false;
    service->destroyed = &destroyed;
    service->onDispatch = [&](TestService& self) {
        AsyncServiceBase::Retire(&self);
        stillUsable = self.dispatches == 1;  // not destroyed yet
        self.PostCompletion();               // never reaches it
    };
    ASSERT_EQ(service->PostCompletion(), platform::PostResult::Posted);
    kivtest::PumpFor(100);
    EXPECT_TRUE(stillUsable);
    EXPECT_TRUE(destroyed);  // on the way out of its Dispatch
}

TEST_F(CompletionDelivery, RetireFromAnotherThreadWaitsForARunningDispatch) {
    auto* service = new TestService;
    std::atomic<bool> inDispatch{false}, retired{false};
    service->onDispatch = [&](TestService&) {
        inDispatch = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(retired.load());
    };
    std::thread cleaner([&] {
        while (!inDispatch) std::this_thread::yield();
        AsyncServiceBase::Retire(service);
        retired = true;
    });
    ASSERT_EQ(service->PostCompletion(), platform::PostResult::Posted);
    kivtest::PumpUntil([&] { return retired.load(); }, 5000);
    cleaner.join();
    EXPECT_TRUE(retired.load());
}

}  // namespace
