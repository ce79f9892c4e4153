// A wake-up that the start-up thread's full queue refuses must not strand a
// completion, whatever the host does meanwhile. The test puts itself in
// front of the message library's post (the dynamic linker prefers the
// program's definition) so that it can hold the poster right after a
// refusal, which no scheduler would do reliably on its own.
#include <dlfcn.h>
#include <errno.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "Http/Base/Async/AsyncServiceBase.h"
#include "Http/Base/Async/HandOffTestService.h"
#include "kivMsgLoop.h"
#include "kivtest/MessagePump.h"
#include "kivtest/Wait.h"

namespace {

std::atomic<bool> holdAfterRefusal{false};
std::atomic<bool> refusalSeen{false};
std::atomic<bool> hostDrained{false};
// Every hand-off message is refused as if the queue were full, however
// full it is.
std::atomic<bool> refuseHandOffs{false};

using TestService = Http::Base::HandOffTestService;

// What a host callback that fails does.
void ThrowFromCallback() { throw std::runtime_error("host callback failed"); }

}  // namespace

extern "C" KMSG_API int kmsgPostThreadMessage(uint32_t thread, uint32_t message, uintptr_t wParam,
                                              intptr_t lParam) {
    if (refuseHandOffs && message == Http::Base::kCompletionMessage) {
        errno = EAGAIN;
        return 0;
    }
    using Post = int (*)(uint32_t, uint32_t, uintptr_t, intptr_t);
    static const auto real = reinterpret_cast<Post>(dlsym(RTLD_NEXT, "kmsgPostThreadMessage"));
    const int posted = real(thread, message, wParam, lParam);
    const int error = errno;
    if (posted == 0 && error == EAGAIN && message == Http::Base::kCompletionMessage &&
        holdAfterRefusal.exchange(false)) {
        refusalSeen = true;
        kivtest::SleepUntil([] { return hostDrained.load(); }, 10000);
    }
    errno = error;
    return posted;
}

namespace {

constexpr std::uint32_t kHostMessage = 0x8123;

TEST(RefusedWake, HostThatEmptiesItsQueueMeanwhileIsStillWoken) {
    auto* service = new TestService;  // this thread is the start-up thread
    const std::uint32_t self = kivtest::CurrentThreadId();
    while (kivtest::PostToThread(self, kHostMessage, 0, 0)) {
    }
    holdAfterRefusal = true;
    std::thread worker([service] { service->RequestReady(); });
    ASSERT_TRUE(kivtest::SleepUntil([] { return refusalSeen.load(); }, 10000));
    // The host empties its whole queue before the worker goes on...
    while (kivtest::PeekOneMessage(true)) {
    }
    hostDrained = true;
    worker.join();
    // ...and then waits in its loop: something must still wake it.
    EXPECT_TRUE(kivtest::PumpUntil([&] { return service->handedBack > 0; }, 3000));
    Http::Base::AsyncServiceBase::Retire(service);
}

// A refused wake-up makes the next retrieval hand back for every service of
// the thread, one after another. A callback that throws through the host's
// loop cuts that short; the services not reached yet are handed back at a
// later retrieval, posted for before the callback ran, since nothing else
// will post for them.
TEST(RefusedWake, HandOffCutShortByAThrowingCallbackGoesOnLater) {
    auto* first = new TestService;  // registered first: handed back first
    auto* second = new TestService;
    const std::uint32_t self = kivtest::CurrentThreadId();
    while (kivtest::PostToThread(self, kHostMessage, 0, 0)) {
    }
    first->RequestReady();  // both refused: the queue is full
    second->RequestReady();
    first->onCallback = ThrowFromCallback;
    EXPECT_THROW(kivtest::PeekOneMessage(true), std::runtime_error);
    EXPECT_EQ(first->handedBack, 1);
    EXPECT_EQ(second->handedBack, 0);
    while (kivtest::PeekOneMessage(true)) {
    }
    EXPECT_EQ(second->handedBack, 1);
    Http::Base::AsyncServiceBase::Retire(second);
    Http::Base::AsyncServiceBase::Retire(first);
}

// The same, when the retrieval that begins the hand-off takes the last
// message in the queue, the host's own or the thread's hand-off message: a
// callback that throws leaves nothing to retrieve, so the services still to
// be reached must have been posted for.
TEST(RefusedWake, HandOffCutShortWhenTheQueueIsEmptyStillReachesTheRest) {
    for (const bool lastIsAHandOff : {false, true}) {
        SCOPED_TRACE(lastIsAHandOff ? "the last message is a hand-off"
                                    : "the last message is the host's");
        auto* first = new TestService;  // registered first: handed back first
        auto* second = new TestService;
        const std::uint32_t self = kivtest::CurrentThreadId();
        if (lastIsAHandOff) {
            ASSERT_EQ(first->PostCompletion(), platform::PostResult::Posted);
        } else {
            ASSERT_TRUE(kivtest::PostToThread(self, kHostMessage, 0, 0));
        }
        refuseHandOffs = true;
        first->RequestReady();  // both refused
        second->RequestReady();
        refuseHandOffs = false;
        first->onCallback = ThrowFromCallback;
        EXPECT_THROW(kivtest::PeekOneMessage(true), std::runtime_error);
        EXPECT_EQ(second->handedBack, 0);
        while (kivtest::PeekOneMessage(true)) {
        }
        EXPECT_EQ(second->handedBack, 1);
        Http::Base::AsyncServiceBase::Retire(second);
        Http::Base::AsyncServiceBase::Retire(first);
    }
}

}  // namespace
