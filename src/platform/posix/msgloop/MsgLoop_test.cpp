/*
 * Tests of the per-thread queues and retrieval hooks through the library's C interface, mostly run
 * on the test thread itself. The MsgLoop fixture drains that thread's queue before and after each
 * test and removes every hook it set through Hook, so no test sees another's messages. Parked
 * keeps a helper thread alive after its body, so the record it made stays registered while the
 * test posts to it or hooks it. Hook tests record each call into the global `seen` list through
 * Record and compare it with the expected order of calls.
 */
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kivMsgLoop.h"

namespace {

constexpr uint32_t kFirst = 0x8001;  // an application message number

// Each test runs on the test thread, whose queue outlives the test: start and
// end with it empty, with no quit pending.
class MsgLoop : public ::testing::Test {
protected:
    void SetUp() override { Drain(); }
    void TearDown() override {
        // Hooks go first, so the drain below runs none of this test's hooks; a null handle from a
        // failed set is refused by kmsgUnhook, since handles start at 1.
        for (void* hook : hooks_) kmsgUnhook(hook);
        Drain();
    }

    // Peeking with removal until nothing is left also takes a pending quit, which Retrieve hands
    // out once the queue is empty. The first peek makes the calling thread's record if it has
    // none.
    static void Drain() {
        kmsgMessage msg;
        while (kmsgPeekMessage(&msg, KMSG_REMOVE) != 0) {
        }
    }

    static uint32_t Self() { return kmsgCurrentThreadId(); }

    // A zero timeout makes this a snapshot. The first call creates the eventfd, which Descriptor
    // syncs at once with what is waiting.
    static bool Readable() {
        pollfd entry{kmsgQueueDescriptor(), POLLIN, 0};
        return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
    }

    // The handle is kept even when set from another thread for this one, so TearDown still removes
    // it.
    void* Hook(kmsgHookProc proc, uint32_t thread = kmsgCurrentThreadId()) {
        void* hook = kmsgSetMessageHook(proc, thread);
        hooks_.push_back(hook);
        return hook;
    }

private:
    std::vector<void*> hooks_;
};

// A thread that runs `body` and then stays alive until `release` is set.
struct Parked {
    // Set only after `body`, so waiting on its future also waits for whatever record `body` made.
    std::promise<uint32_t> id;
    std::promise<void> release;
    std::thread thread;

    template <class Body>
    explicit Parked(Body body) {
        // The thread lingers on `release`, because its record, and every hook on it, is
        // unregistered as soon as it ends.
        thread = std::thread([this, body] {
            body();
            id.set_value(kmsgCurrentThreadId());
            release.get_future().wait();
        });
    }
    // Releasing before joining lets the thread leave its wait; the test's own futures must have
    // been read by then.
    ~Parked() {
        release.set_value();
        thread.join();
    }
};

TEST_F(MsgLoop, ThreadIdIsTheKernelThreadId) {
    EXPECT_EQ(kmsgCurrentThreadId(), static_cast<uint32_t>(gettid()));
}

TEST_F(MsgLoop, PostFailsForThreadWithoutQueue) {
    // The body never touches the library, so the thread has no record and the post finds nothing
    // (ESRCH).
    Parked idle([] {});
    EXPECT_EQ(kmsgPostThreadMessage(idle.id.get_future().get(), kFirst, 0, 0), 0);
}

TEST_F(MsgLoop, PostSucceedsOnceTheThreadHasAQueue) {
    // Any retrieval makes the calling thread's record through OwnRecord, even one that finds
    // nothing.
    Parked owner([] {
        kmsgMessage msg;
        kmsgPeekMessage(&msg, KMSG_NOREMOVE);
    });
    EXPECT_NE(kmsgPostThreadMessage(owner.id.get_future().get(), kFirst, 0, 0), 0);
}

TEST_F(MsgLoop, PostFailsAfterOwnerEnded) {
    uint32_t id = 0;
    std::thread owner([&] {
        kmsgMessage msg;
        kmsgPeekMessage(&msg, KMSG_NOREMOVE);
        id = kmsgCurrentThreadId();
        ASSERT_NE(kmsgPostThreadMessage(id, kFirst, 0, 0), 0);
    });
    // After the join, the key's destructor has deleted the RecordOwner, which took the id out of
    // the registry.
    owner.join();
    EXPECT_EQ(kmsgPostThreadMessage(id, kFirst, 0, 0), 0);
}

TEST_F(MsgLoop, DeliversInPostingOrder) {
    // 100 posts exceed the 64 initial slots, so the ring grows once, from 64 to 128, during this
    // loop.
    for (uintptr_t i = 0; i < 100; ++i) {
        ASSERT_NE(kmsgPostThreadMessage(Self(), kFirst + (i % 3), i, -static_cast<intptr_t>(i)), 0);
    }
    // The variable's own address serves as a non-null window handle.
    void* window = &window;
    ASSERT_NE(kmsgPostWindowMessage(Self(), window, kFirst, 100, 0), 0);
    kmsgMessage msg;
    for (uintptr_t i = 0; i < 100; ++i) {
        ASSERT_EQ(kmsgGetMessage(&msg), 1);
        EXPECT_EQ(msg.hwnd, nullptr);
        EXPECT_EQ(msg.message, kFirst + (i % 3));
        EXPECT_EQ(msg.wParam, i);
        EXPECT_EQ(msg.lParam, -static_cast<intptr_t>(i));
    }
    ASSERT_EQ(kmsgGetMessage(&msg), 1);
    EXPECT_EQ(msg.hwnd, window);
    EXPECT_EQ(msg.wParam, 100u);
    EXPECT_EQ(kmsgPeekMessage(&msg, KMSG_REMOVE), 0);
}

// The queue is a ring that grows: growing while its messages wrap past the
// end of its storage must keep them in order.
TEST_F(MsgLoop, KeepsPostingOrderWhileTheQueueWrapsAndGrows) {
    // In round one, the 10 messages left after 50 posts and 40 takes sit in slots 40 to 49 of 64;
    // the next 54 posts fill the ring wrapped around head 40, and the 55th makes Grow copy them,
    // from slot 40 on, into 128 slots starting at 0.
    uintptr_t posted = 0;
    uintptr_t taken = 0;
    kmsgMessage msg;
    const auto post = [&](int count) {
        for (int i = 0; i < count; ++i) ASSERT_NE(kmsgPostThreadMessage(Self(), kFirst, posted++, 0), 0);
    };
    const auto take = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(kmsgPeekMessage(&msg, KMSG_REMOVE), 1);
            ASSERT_EQ(msg.wParam, taken++);
        }
    };
    for (int round = 0; round < 3; ++round) {
        post(50);
        take(40);
        post(300);
        take(200);
    }
    take(static_cast<int>(posted - taken));
    EXPECT_EQ(kmsgPeekMessage(&msg, KMSG_REMOVE), 0);
}

TEST_F(MsgLoop, GetWaitsForPostFromAnotherThread) {
    const uint32_t self = Self();
    kmsgMessage msg;
    kmsgPeekMessage(&msg, KMSG_NOREMOVE);  // makes sure the queue exists
    // The sleep makes it likely that kmsgGetMessage is already blocked on `arrived` when the post
    // notifies.
    std::thread poster([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kmsgPostThreadMessage(self, kFirst, 42, 0);
    });
    EXPECT_EQ(kmsgGetMessage(&msg), 1);
    EXPECT_EQ(msg.wParam, 42u);
    poster.join();
}

TEST_F(MsgLoop, RefusesPostsAtQueueLimit) {
    // Only thread messages fill the queue, yet a window post is refused too: the limit counts
    // every queued message.
    for (int i = 0; i < KMSG_QUEUE_LIMIT; ++i) ASSERT_NE(kmsgPostThreadMessage(Self(), kFirst, i, 0), 0);
    EXPECT_EQ(kmsgPostThreadMessage(Self(), kFirst, 0, 0), 0);
    kmsgMessage msg;
    EXPECT_EQ(kmsgPostWindowMessage(Self(), &msg, kFirst, 0, 0), 0);
    ASSERT_EQ(kmsgPeekMessage(&msg, KMSG_REMOVE), 1);
    EXPECT_EQ(msg.wParam, 0u);
    // One removal makes room for exactly one more post.
    EXPECT_NE(kmsgPostThreadMessage(Self(), kFirst, 0, 0), 0);
}

TEST_F(MsgLoop, PeekNoRemoveCopiesAndRemoveTakes) {
    kmsgMessage msg;
    EXPECT_EQ(kmsgPeekMessage(&msg, KMSG_NOREMOVE), 0);
    // A null message returns 0 before the record is looked up.
    EXPECT_EQ(kmsgPeekMessage(nullptr, KMSG_NOREMOVE), 0);
    kmsgPostThreadMessage(Self(), kFirst, 1, 0);
    kmsgPostThreadMessage(Self(), kFirst, 2, 0);
    const std::pair<unsigned, uintptr_t> steps[] = {
        {KMSG_NOREMOVE, 1}, {KMSG_NOREMOVE, 1}, {KMSG_REMOVE, 1}, {KMSG_NOREMOVE, 2}, {KMSG_REMOVE, 2}};
    for (const auto& [flag, expected] : steps) {
        ASSERT_EQ(kmsgPeekMessage(&msg, flag), 1);
        EXPECT_EQ(msg.wParam, expected);
    }
    EXPECT_EQ(kmsgPeekMessage(&msg, KMSG_REMOVE), 0);
}

TEST_F(MsgLoop, QuitComesOnlyAfterOtherMessages) {
    // Posted before the two messages, yet delivered after both, since quitPending is only
    // consulted when the ring is empty.
    kmsgPostQuitMessage(7);
    kmsgPostThreadMessage(Self(), kFirst, 1, 0);
    kmsgPostThreadMessage(Self(), kFirst, 2, 0);
    kmsgMessage msg;
    ASSERT_EQ(kmsgGetMessage(&msg), 1);
    EXPECT_EQ(msg.wParam, 1u);
    ASSERT_EQ(kmsgGetMessage(&msg), 1);
    EXPECT_EQ(msg.wParam, 2u);
    ASSERT_EQ(kmsgPeekMessage(&msg, KMSG_NOREMOVE), 1);  // peeking leaves it pending
    EXPECT_EQ(msg.message, KMSG_QUIT);
    EXPECT_EQ(kmsgGetMessage(&msg), 0);
    EXPECT_EQ(msg.message, KMSG_QUIT);
    // The quit message carries the exit code in wParam.
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_EQ(kmsgPeekMessage(&msg, KMSG_REMOVE), 0);
    EXPECT_EQ(kmsgGetMessage(nullptr), -1);
}

TEST_F(MsgLoop, DescriptorReadableExactlyWhileSomethingWaits) {
    kmsgMessage msg;
    // The same descriptor is returned every time once made.
    EXPECT_GE(kmsgQueueDescriptor(), 0);
    EXPECT_EQ(kmsgQueueDescriptor(), kmsgQueueDescriptor());
    EXPECT_FALSE(Readable());
    kmsgPostThreadMessage(Self(), kFirst, 1, 0);
    EXPECT_TRUE(Readable());
    kmsgPostThreadMessage(Self(), kFirst, 2, 0);
    kmsgPeekMessage(&msg, KMSG_NOREMOVE);
    EXPECT_TRUE(Readable());
    kmsgPeekMessage(&msg, KMSG_REMOVE);
    // Still readable: one message is left after this removal, so SyncDescriptor leaves the eventfd
    // set.
    EXPECT_TRUE(Readable());
    kmsgGetMessage(&msg);
    EXPECT_FALSE(Readable());
    kmsgPostQuitMessage(0);
    EXPECT_TRUE(Readable());
    kmsgPeekMessage(&msg, KMSG_NOREMOVE);
    EXPECT_TRUE(Readable());
    kmsgGetMessage(&msg);
    EXPECT_FALSE(Readable());
}

TEST_F(MsgLoop, DescriptorFirstAskedForWithMessagesWaitingIsReadable) {
    bool readableAtOnce = false;
    bool readableAfterDrain = true;
    // A fresh thread, because the test thread may already have its descriptor from an earlier
    // test.
    std::thread owner([&] {
        kmsgMessage msg;
        kmsgPeekMessage(&msg, KMSG_NOREMOVE);  // a queue, but no descriptor yet
        kmsgPostThreadMessage(Self(), kFirst, 1, 0);
        // Descriptor, made while a message waits, writes to the eventfd at once, so the first poll
        // already sees it.
        readableAtOnce = Readable();
        Drain();
        readableAfterDrain = Readable();
    });
    owner.join();
    EXPECT_TRUE(readableAtOnce);
    EXPECT_FALSE(readableAfterDrain);
}

TEST_F(MsgLoop, HookForItselfGivesTheThreadItsQueue) {
    void* hook = nullptr;
    // Hooking itself makes the thread's record in SetHook, with no retrieval at all.
    Parked hooked([&hook] {
        hook = kmsgSetMessageHook([](int, uintptr_t, intptr_t) -> intptr_t { return 0; },
                                  kmsgCurrentThreadId());
    });
    EXPECT_NE(kmsgPostThreadMessage(hooked.id.get_future().get(), kFirst, 0, 0), 0);
    // Another thread may remove the hook while its thread is still alive.
    EXPECT_NE(kmsgUnhook(hook), 0);
}

// ---- hooks ------------------------------------------------------------------

// What the hooks saw, in order: which hook, its remove flag, the message.
struct Seen {
    // Name of the hook that made the call.
    std::string hook;
    // The remove flag the hook got as wParam.
    uintptr_t removeFlag;
    uint32_t message;
    uintptr_t wParam;
    bool operator==(const Seen& other) const {
        return hook == other.hook && removeFlag == other.removeFlag && message == other.message &&
               wParam == other.wParam;
    }
};
// Lets gtest print each entry when a comparison of `seen` fails.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << seen.hook << "(" << seen.removeFlag << ", " << seen.message << ", " << seen.wParam << ")";
}
// Global, because a hook procedure is a plain function pointer with no context of its own.
std::vector<Seen> seen;
// Lets a test check that lParam points at the very message the caller passed in.
const kmsgMessage* lastSeenMessage = nullptr;

void Record(const char* name, uintptr_t wParam, intptr_t lParam) {
    const auto* msg = reinterpret_cast<const kmsgMessage*>(lParam);
    lastSeenMessage = msg;
    seen.push_back({name, wParam, msg->message, msg->wParam});
}

intptr_t OlderHook(int code, uintptr_t wParam, intptr_t lParam) {
    Record("older", wParam, lParam);
    // Installed first, so it ends the chain, and CallNext finds no hook after it and returns 0.
    EXPECT_EQ(kmsgCallNextHook(nullptr, code, wParam, lParam), 0);  // last of the chain
    // NewerHook checks that this value comes back to it through kmsgCallNextHook.
    return 10;
}
intptr_t NewerHook(int code, uintptr_t wParam, intptr_t lParam) {
    EXPECT_EQ(code, KMSG_HC_ACTION);
    Record("newer", wParam, lParam);
    EXPECT_EQ(kmsgCallNextHook(nullptr, code, wParam, lParam), 10);
    return 0;
}
intptr_t PassingHook(int code, uintptr_t wParam, intptr_t lParam) {
    Record("passing", wParam, lParam);
    return kmsgCallNextHook(nullptr, code, wParam, lParam);
}

void* selfRemovingHook = nullptr;
intptr_t SelfRemovingHook(int code, uintptr_t wParam, intptr_t lParam) {
    Record("self-removing", wParam, lParam);
    // The walk in progress keeps its own copy of the chain, so passing on still reaches the next
    // hook; kmsgCallNextHook ignores the handle it is given.
    EXPECT_NE(kmsgUnhook(selfRemovingHook), 0);
    return kmsgCallNextHook(selfRemovingHook, code, wParam, lParam);
}

intptr_t NestingHook(int code, uintptr_t wParam, intptr_t lParam) {
    Record("nesting", wParam, lParam);
    // For message 1, the hook retrieves message 2 itself; that peek opens a new frame over the
    // chain, and this frame resumes afterwards.
    if (reinterpret_cast<const kmsgMessage*>(lParam)->wParam == 1) {
        kmsgMessage inner;
        EXPECT_EQ(kmsgPeekMessage(&inner, KMSG_REMOVE), 1);
        EXPECT_EQ(inner.wParam, 2u);
    }
    return kmsgCallNextHook(nullptr, code, wParam, lParam);
}

class MsgLoopHook : public MsgLoop {
protected:
    void SetUp() override {
        MsgLoop::SetUp();
        // Cleared after the base drain, since that drain may have run hooks.
        seen.clear();
    }
};

TEST_F(MsgLoopHook, ChainRunsNewestFirstThroughCallNextHook) {
    // Installed before NewerHook, so it runs after it: chains are newest first.
    Hook(OlderHook);
    // Installed from another thread for this one; a hook for another thread
    // must not run here.
    std::thread([this, self = Self()] { Hook(NewerHook, self); }).join();
    Parked other([] {
        kmsgMessage msg;
        kmsgPeekMessage(&msg, KMSG_NOREMOVE);
    });
    // The other thread's hook must not run on retrievals by this one.
    Hook(PassingHook, other.id.get_future().get());
    kmsgPostThreadMessage(Self(), kFirst, 5, 0);
    kmsgMessage msg;
    ASSERT_EQ(kmsgGetMessage(&msg), 1);
    const std::vector<Seen> expected = {{"newer", KMSG_REMOVE, kFirst, 5}, {"older", KMSG_REMOVE, kFirst, 5}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(lastSeenMessage, &msg);
    // No frame is current outside a hook walk, so the call returns 0.
    EXPECT_EQ(kmsgCallNextHook(nullptr, KMSG_HC_ACTION, 0, 0), 0);  // outside any hook
}

TEST_F(MsgLoopHook, EveryRetrievalRunsTheHookWithItsRemoveFlag) {
    struct Case {
        const char* retrieval;
        int (*retrieve)(kmsgMessage*);
        uintptr_t removeFlag;
        bool quit;
    };
    const Case cases[] = {
        {"get", [](kmsgMessage* m) { return kmsgGetMessage(m); }, KMSG_REMOVE, false},
        {"peek-remove", [](kmsgMessage* m) { return kmsgPeekMessage(m, KMSG_REMOVE); }, KMSG_REMOVE, false},
        {"peek-noremove", [](kmsgMessage* m) { return kmsgPeekMessage(m, KMSG_NOREMOVE); }, KMSG_NOREMOVE, false},
        {"get-quit", [](kmsgMessage* m) { return kmsgGetMessage(m); }, KMSG_REMOVE, true},
        {"peek-noremove-quit", [](kmsgMessage* m) { return kmsgPeekMessage(m, KMSG_NOREMOVE); }, KMSG_NOREMOVE, true},
    };
    // Each case expects wParam 3: the posted message carries it, and the quit carries its exit
    // code 3 in wParam.
    Hook(PassingHook);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retrieval);
        // Also takes a quit left pending by the previous no-remove case.
        Drain();
        if (c.quit) {
            kmsgPostQuitMessage(3);
        } else {
            kmsgPostThreadMessage(Self(), kFirst, 3, 0);
        }
        // Cleared after Drain and the post, because the drain's peeks ran PassingHook too.
        seen.clear();
        kmsgMessage msg;
        c.retrieve(&msg);
        const std::vector<Seen> expected = {{"passing", c.removeFlag, c.quit ? KMSG_QUIT : kFirst, 3}};
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(lastSeenMessage, &msg);
    }
}

TEST_F(MsgLoopHook, HookMayRemoveItselfDuringItsCall) {
    Hook(OlderHook);
    selfRemovingHook = kmsgSetMessageHook(SelfRemovingHook, Self());
    kmsgPostThreadMessage(Self(), kFirst, 1, 0);
    kmsgPostThreadMessage(Self(), kFirst, 2, 0);
    kmsgMessage msg;
    kmsgGetMessage(&msg);
    kmsgGetMessage(&msg);
    // Message 2 sees only OlderHook: removal replaced the thread's chain before that retrieval
    // took it.
    const std::vector<Seen> expected = {
        {"self-removing", KMSG_REMOVE, kFirst, 1}, {"older", KMSG_REMOVE, kFirst, 1}, {"older", KMSG_REMOVE, kFirst, 2}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(kmsgUnhook(selfRemovingHook), 0);
    // An address never given out as a handle names no hook.
    EXPECT_EQ(kmsgUnhook(&seen), 0);
}

TEST_F(MsgLoopHook, NestedRetrievalInsideHookWalksItsOwnChain) {
    Hook(PassingHook);
    Hook(NestingHook);
    kmsgPostThreadMessage(Self(), kFirst, 1, 0);
    kmsgPostThreadMessage(Self(), kFirst, 2, 0);
    kmsgMessage msg;
    ASSERT_EQ(kmsgGetMessage(&msg), 1);
    EXPECT_EQ(msg.wParam, 1u);
    // Nested calls come first: the inner retrieval's whole walk ends before the outer one passes
    // message 1 on.
    const std::vector<Seen> expected = {{"nesting", KMSG_REMOVE, kFirst, 1},
                                        {"nesting", KMSG_REMOVE, kFirst, 2},
                                        {"passing", KMSG_REMOVE, kFirst, 2},
                                        {"passing", KMSG_REMOVE, kFirst, 1}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(kmsgPeekMessage(&msg, KMSG_REMOVE), 0);
}

TEST_F(MsgLoopHook, SetRejectsNullProcedureAndThreadsWithoutAQueue) {
    EXPECT_EQ(kmsgSetMessageHook(nullptr, Self()), nullptr);
    Parked idle([] {});
    EXPECT_EQ(kmsgSetMessageHook(PassingHook, idle.id.get_future().get()), nullptr);
    // The idle thread has no record; set from another thread, the hook makes none for it.
    EXPECT_EQ(errno, ESRCH);
}

std::atomic<int> deadHookCalls{0};
// Atomic, because a thread that takes the ended thread's id retrieves on its own thread.
intptr_t DeadThreadsHook(int code, uintptr_t wParam, intptr_t lParam) {
    ++deadHookCalls;
    return kmsgCallNextHook(nullptr, code, wParam, lParam);
}

// A thread that hooks itself and ends without removing the hook.
uint32_t EndAfterHookingItself(void** hook) {
    uint32_t id = 0;
    // Setting its own hook gives the thread a record; ending it runs RecordOwner, which erases the
    // thread's hooks from the registry.
    std::thread([&] {
        id = kmsgCurrentThreadId();
        *hook = kmsgSetMessageHook(DeadThreadsHook, id);
    }).join();
    return id;
}

TEST_F(MsgLoopHook, HookEndsWithItsThread) {
    void* hook = nullptr;
    const uint32_t ended = EndAfterHookingItself(&hook);
    ASSERT_NE(hook, nullptr);
    // Its handle was erased when the thread ended, so the removal fails.
    EXPECT_EQ(kmsgUnhook(hook), 0);  // gone already
    EXPECT_EQ(kmsgSetMessageHook(PassingHook, ended), nullptr);
    EXPECT_EQ(kmsgPostThreadMessage(ended, kFirst, 0, 0), 0);
}

// Makes the kernel give the next thread of this process the id `tid`, where
// it lets us choose (root may write ns_last_pid); false where it does not.
bool NextThreadIdWillBe(uint32_t tid) {
    FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (last == nullptr) return false;
    // The kernel hands out the number after the last one given, so writing tid - 1 aims the next
    // id at tid.
    const bool written = std::fprintf(last, "%u", tid - 1) > 0;
    return std::fclose(last) == 0 && written;
}

TEST_F(MsgLoopHook, ThreadThatGetsAnEndedThreadsIdStartsWithNoHooks) {
    void* hook = nullptr;
    const uint32_t ended = EndAfterHookingItself(&hook);
    ASSERT_NE(hook, nullptr);
    deadHookCalls = 0;
    // Another process may take the id first: try a few times.
    bool reused = false;
    for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
        if (!NextThreadIdWillBe(ended)) GTEST_SKIP() << "thread ids cannot be chosen here";
        std::thread([&] {
            // Only a thread that really got the id counts as an attempt.
            if (kmsgCurrentThreadId() != ended) return;
            reused = true;
            kmsgMessage msg;
            // The retrieval makes a fresh record with no hooks, so neither this post nor the
            // removal below may run DeadThreadsHook.
            kmsgPeekMessage(&msg, KMSG_NOREMOVE);  // its queue
            kmsgPostThreadMessage(ended, kFirst, 0, 0);
            kmsgPeekMessage(&msg, KMSG_REMOVE);
        }).join();
    }
    // GTEST_SKIP only returns from the test, whether it is reached here or inside the loop.
    if (!reused) GTEST_SKIP() << "the ended thread's id went elsewhere";
    EXPECT_EQ(deadHookCalls.load(), 0);
}

}  // namespace
