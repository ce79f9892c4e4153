#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "Http/Base/Async/AsyncServiceBase.h"
#include "Http/Base/Async/HandOffTestService.h"
#include "kivtest/kivtest.h"

namespace {

using Http::Base::AsyncServiceBase;
using Http::Base::kCompletionMessage;
using TestService = Http::Base::HandOffTestService;

void PostRaw(bool toWindow, std::uintptr_t wParam, std::intptr_t lParam) {
    if (!toWindow) {
        ASSERT_TRUE(
            kivtest::PostToThread(kivtest::CurrentThreadId(), kCompletionMessage, wParam, lParam));
    } else {
        ASSERT_TRUE(kivtest::PostToOwnWindow(kCompletionMessage, wParam, lParam));
    }
}

// Fills this thread's queue with messages of the host's own, so that a
// hand-off message is refused; false when the queue takes kMostToTry
// without refusing one (Wine's does), and the test cannot be made.
bool FillQueue() {
    constexpr std::uint32_t kHostMessage = 0x8123;
    constexpr int kMostToTry = 20000;  // twice the limit of Windows and of the POSIX library
    const std::uint32_t self = kivtest::CurrentThreadId();
    int queued = 0;
    while (queued < kMostToTry && kivtest::PostToThread(self, kHostMessage, 0, 0)) ++queued;
    return queued < kMostToTry;
}

// Services are built on the test's thread, which thus becomes the start-up
// thread; each test leaves no service behind, so the hook comes and goes.
class CompletionDelivery : public testing::Test {
protected:
    void TearDown() override { kivtest::PumpFor(5); }
};

TEST_F(CompletionDelivery, WorkerReadyIsHandedBackOnTheStartupThreadOnly) {
    auto* service = new TestService;
    std::thread worker([service] { service->RequestReady(); });
    worker.join();
    EXPECT_EQ(service->handedBack, 0);  // nothing before the loop retrieves it
    ASSERT_TRUE(kivtest::PumpUntil([&] { return service->handedBack == 1; }, 5000));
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
    EXPECT_NE(message.wParam, 0u);
    AsyncServiceBase::Retire(service);
}

TEST_F(CompletionDelivery, MessagesThatDoNotQualifyDispatchNothing) {
    auto* service = new TestService;
    ASSERT_EQ(service->PostCompletion(), platform::PostResult::Posted);
    kivtest::Message genuine;
    ASSERT_TRUE(kivtest::PeekOneMessage(true, &genuine));
    ASSERT_EQ(service->dispatches, 1);
    const std::uintptr_t signal = genuine.wParam;  // names the thread's signal
    PostRaw(false, signal, 1234);                // wrong second tag
    PostRaw(true, signal, kCompletionMessage);   // for a window
    PostRaw(false, 0, kCompletionMessage);       // names no signal
    int notASignal = 0;                          // never dereferenced
    PostRaw(false, reinterpret_cast<std::uintptr_t>(&notASignal), kCompletionMessage);
    kivtest::PumpFor(50);
    EXPECT_EQ(service->dispatches, 1);

    // A negative code passes the message on without reading it.
    platform::Message copy{nullptr, kCompletionMessage, signal, kCompletionMessage};
    const auto message = reinterpret_cast<std::intptr_t>(&copy);
    Http::Base::CompletionHookProc(-1, kivtest::kRemoveFlag, message);
    EXPECT_EQ(service->dispatches, 1);
    Http::Base::CompletionHookProc(0, kivtest::kRemoveFlag, message);
    EXPECT_EQ(service->dispatches, 2);
    AsyncServiceBase::Retire(service);
}

TEST_F(CompletionDelivery, ARetiredServiceIsLeftOutOfItsThreadsLaterHandOffs) {
    auto* keeper = new TestService;  // keeps the thread's hand-off going
    auto* doomed = new TestService;
    bool destroyed = false;
    doomed->destroyed = &destroyed;
    ASSERT_EQ(doomed->PostCompletion(), platform::PostResult::Posted);
    AsyncServiceBase::Retire(doomed);  // its message is still queued
    EXPECT_TRUE(destroyed);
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
    second->RequestReady();
    ASSERT_TRUE(kivtest::PumpUntil([&] { return second->handedBack == 1; }, 5000));
    EXPECT_EQ(second->lastThread, kivtest::CurrentThreadId());
    AsyncServiceBase::Retire(second);
    AsyncServiceBase::Retire(first);
}

TEST_F(CompletionDelivery, LastServiceRemovesTheHookAndTheNextInstallsItAfresh) {
    auto* service = new TestService;
    AsyncServiceBase::Retire(service);

    std::uint32_t otherThread = 0, dispatchedOn = 0;
    int handedBack = 0;
    std::thread([&] {
        otherThread = kivtest::CurrentThreadId();
        auto* elsewhere = new TestService;
        elsewhere->RequestReady();
        kivtest::PumpUntil([&] { return elsewhere->handedBack == 1; }, 5000);
        handedBack = elsewhere->handedBack;
        dispatchedOn = elsewhere->lastThread;
        AsyncServiceBase::Retire(elsewhere);
    }).join();
    EXPECT_EQ(handedBack, 1);
    EXPECT_EQ(dispatchedOn, otherThread);
}

// The thread's one signal: requests made ready in two services share a
// message, and its one retrieval hands back both.
TEST_F(CompletionDelivery, OneRetrievalHandsBackEveryServiceOfTheThread) {
    auto* first = new TestService;
    auto* second = new TestService;
    first->RequestReady();
    second->RequestReady();
    ASSERT_TRUE(kivtest::PeekOneMessage(true));
    EXPECT_EQ(first->handedBack, 1);
    EXPECT_EQ(second->handedBack, 1);
    while (kivtest::PeekOneMessage(true)) {
    }
    AsyncServiceBase::Retire(second);
    AsyncServiceBase::Retire(first);
}

// A callback of the first service that runs a loop of its own (a modal
// dialog that waits for the second one's result) must see the second
// handed back inside that loop: the hand-off that called it reaches the
// second only once the callback returns. With a queue that had room, and
// with one that was full, so that the hand-off began from a refusal.
TEST_F(CompletionDelivery, ALoopInACallbackHandsBackAnotherServicesRequest) {
    for (const bool queueWasFull : {false, true}) {
        SCOPED_TRACE(queueWasFull ? "the queue was full" : "the queue had room");
        auto* first = new TestService;  // registered first: handed back first
        auto* second = new TestService;
        if (queueWasFull && !FillQueue()) {
            AsyncServiceBase::Retire(second);
            AsyncServiceBase::Retire(first);
            while (kivtest::PeekOneMessage(true)) {
            }
            GTEST_SKIP() << "this system's thread message queue refuses no message";
        }
        first->RequestReady();  // with a full queue, both refused
        second->RequestReady();
        bool secondHandedBackInside = false;
        first->onCallback = [&] {
            secondHandedBackInside = kivtest::PumpUntil([&] { return second->handedBack == 1; }, 5000);
        };
        ASSERT_TRUE(kivtest::PeekOneMessage(true));
        EXPECT_EQ(first->handedBack, 1);
        EXPECT_TRUE(secondHandedBackInside);
        while (kivtest::PeekOneMessage(true)) {
        }
        AsyncServiceBase::Retire(second);
        AsyncServiceBase::Retire(first);
    }
}

// A clean-up inside a callback leaves its services to be deleted once the
// callback returns; a start-up on another thread meanwhile is a session of
// its own, handed back there, not to the thread still inside the callback.
TEST_F(CompletionDelivery, AStartupElsewhereWhileACleanedUpSessionWindsDownHandsBackThere) {
    auto* old = new TestService;
    bool oldDestroyed = false;
    old->destroyed = &oldDestroyed;
    std::uint32_t newThread = 0, newHandedBackOn = 0;
    int newHandedBack = 0;
    bool oldAliveMeanwhile = false;
    old->onCallback = [&] {
        AsyncServiceBase::Retire(old);  // as a clean-up here would
        std::thread([&] {
            newThread = kivtest::CurrentThreadId();
            auto* fresh = new TestService;
            fresh->RequestReady();
            kivtest::PumpUntil([&] { return fresh->handedBack == 1; }, 5000);
            newHandedBack = fresh->handedBack;
            newHandedBackOn = fresh->lastThread;
            AsyncServiceBase::Retire(fresh);
        }).join();
        oldAliveMeanwhile = !oldDestroyed;
    };
    old->RequestReady();
    ASSERT_TRUE(kivtest::PeekOneMessage(true));
    EXPECT_TRUE(oldAliveMeanwhile);
    EXPECT_TRUE(oldDestroyed);
    EXPECT_EQ(newHandedBack, 1);
    EXPECT_EQ(newHandedBackOn, newThread);
}

// A refused wake-up is made up at the thread's next retrieval of any
// message, when every message left is the host's own.
TEST_F(CompletionDelivery, RefusedWakeIsHandedBackAtTheNextRetrieval) {
    auto* service = new TestService;
    if (!FillQueue()) {
        AsyncServiceBase::Retire(service);
        while (kivtest::PeekOneMessage(true)) {
        }
        GTEST_SKIP() << "this system's thread message queue refuses no message";
    }
    service->RequestReady();  // refused: the queue is full of the host's messages
    ASSERT_TRUE(kivtest::PeekOneMessage(true));
    EXPECT_EQ(service->handedBack, 1);
    while (kivtest::PeekOneMessage(true)) {
    }
    AsyncServiceBase::Retire(service);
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
