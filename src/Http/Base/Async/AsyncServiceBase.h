#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Http/Base/Async/RequestBook.h"
#include "System/CriticalSection.h"
#include "platform/Platform.h"

namespace Http {
namespace Base {

// Number and second tag of the thread message that tells a start-up thread
// it has something to hand back (in the WM_APP range).
constexpr std::uint32_t kCompletionMessage = 0xAFCE;

class HttpRequest;

// The coalesced wake-up of one start-up thread, as libuv's uv_async_t is
// for a loop: any number of Sends, from any service of that thread, between
// two hand-offs post one completion message, and the hand-off it starts
// serves every service of the thread.
//
// Why a Send cannot be lost: whoever makes a request ready adds it to its
// service's hand-off list under the service's lock, then Sends, which
// exchanges `inFlight`; the hand-off Rearms (stores false), then reads each
// list under the same lock. If the hand-off's read came first, its store
// happens before the exchange (through the lock), so the exchange reads
// false and posts, or reads true from a later exchange whose caller posts.
// If the addition came first, the read sees the request. Either way it is
// handed back; no order stronger than the lock's is needed (testing/model
// checks the interleavings, TESTING.md says how).
//
// A queue that is full refuses the post: then the hook hands back at the
// thread's next retrieval of any message, and Send posts once more after
// saying so, in case the host emptied its queue meanwhile. A start-up
// thread that has ended is never woken again.
class HandOffSignal {
public:
    explicit HandOffSignal(platform::ThreadId startupThread) : thread(startupThread) {}
    HandOffSignal(const HandOffSignal&) = delete;
    HandOffSignal& operator=(const HandOffSignal&) = delete;

    // Any thread, after a request became ready for hand-off.
    void Send();
    // The start-up thread, as a hand-off starts and before it looks for
    // what is ready: requests ready from now on need a Send of their own.
    void Rearm() { inFlight.store(false); }
    // Posts one completion message to the start-up thread.
    platform::PostResult Post();
    // The start-up thread, at each retrieval: whether a refused post left
    // it a hand-off to make, which this call takes on.
    bool TakeRefusal();

    platform::ThreadId Thread() const { return thread; }

private:
    const platform::ThreadId thread;
    std::atomic<bool> inFlight{false};
    // Set when a post was refused because the queue was full. The queue's
    // own lock orders the store before the retrieval that takes it: the
    // store precedes a post that finds the queue full, and a retrieval
    // still to come takes the queue's lock after that post.
    std::atomic<bool> refused{false};
};

// A hand-off a worker owes for a finished request and sends later: when its
// next transfer first waits for the network, while both wait for the
// server, rather than at once, since on a busy or single processor the
// host's hand-off would otherwise run while the next request has not even
// left; or at once when there is no next transfer. The worker's own.
class DeferredHandOff {
public:
    explicit DeferredHandOff(HandOffSignal& startupSignal) : signal(startupSignal) {}
    DeferredHandOff(const DeferredHandOff&) = delete;
    DeferredHandOff& operator=(const DeferredHandOff&) = delete;

    void Owe() { owed = true; }
    void SendIfOwed() {
        if (!owed) return;
        owed = false;
        signal.Send();
    }

private:
    HandOffSignal& signal;
    bool owed = false;
};

// Base of the two asynchronous services: the hand-off of finished requests
// to the start-up thread, and the service's lock.
//
// A worker that has made a request ready Sends `handOff`, the start-up
// thread's one signal. Its message reaches that thread, where a
// WH_GETMESSAGE hook, when the host's loop retrieves it, calls Dispatch on
// every service of the thread in turn, and each Dispatch hands back
// everything ready in its service, one request at a time. Requests that
// become ready together, in any service, share that one message. While
// some still wait, in this service or another of the thread, Dispatch
// Sends again before each callback: a loop run inside a callback (a modal
// dialog), or the host's next retrieval after a callback threw, hands back
// the rest. When no callback runs a loop, that message reaches a hand-off
// with little or nothing left to do.
//
// Every live service is registered, with the start-up thread it hands back
// on: the thread of the session it belongs to, which a service built while
// another service is live joins, and which a later start-up makes afresh,
// also while the services of a session cleaned up inside one of its
// callbacks still wait to be deleted. Each start-up thread has its own
// hook, installed with its first service and removed with its last one; a
// message from a thread's earlier session, or from elsewhere, is passed on
// untouched.
class AsyncServiceBase {
public:
    // Throws std::bad_alloc when the hook cannot be installed.
    AsyncServiceBase();
    AsyncServiceBase(const AsyncServiceBase&) = delete;
    AsyncServiceBase& operator=(const AsyncServiceBase&) = delete;
    virtual ~AsyncServiceBase();

    // On the start-up thread only: hands back everything ready, calling
    // back without the lock held (a callback may show a dialog, cancel,
    // start requests, run a nested loop, clean the library up, or throw).
    // Harmless when nothing is ready.
    void Dispatch();

    // Posts one completion message to this service's start-up thread.
    platform::PostResult PostCompletion() { return handOff.Post(); }

    // Destroys `service` at once, or, when one of its Dispatch calls is
    // on the stack, as soon as that Dispatch has returned: on the same thread
    // (clean-up from inside a callback) the hook deletes it on the way out;
    // from another thread this waits for the Dispatch to end. From this call
    // on no new Dispatch reaches the service, and the next service built
    // starts a session of its own.
    static void Retire(AsyncServiceBase* service);

protected:
    // Under `lock`: unlinks the first request ready for hand-off (the
    // book's first Done), readied for its callback, and says whether more
    // wait; null when none is.
    virtual std::unique_ptr<HttpRequest> TakeReadyLocked(bool& more);
    // Under `lock`: whether a request waits for hand-off.
    virtual bool HasReadyLocked() const { return book.First(RequestState::Done) != nullptr; }
    // Called by Dispatch after the lock is released, before the callback.
    virtual void BeforeCallback(HttpRequest&) {}

    // Guards the service's requests and their states; never held while
    // host code runs or while anyone waits for a thread.
    mutable System::CriticalSection lock;
    // The service's live requests, by state and id, under `lock`.
    RequestBook book;
    // The start-up thread's signal, shared by every service of the thread.
    HandOffSignal& handOff;

private:
    // Registers `service` with the start-up thread it will hand back on,
    // and gives that thread's signal; throws std::bad_alloc when a new
    // start-up thread's hook cannot be installed.
    static HandOffSignal& Register(AsyncServiceBase* service);
    // Whether another service of this start-up thread holds a request
    // ready for hand-off.
    bool OthersHaveReady() const;

};

// The hook procedure; exposed for tests that drive it directly.
std::intptr_t KIV_PLATFORM_STDCALL CompletionHookProc(int code, std::uintptr_t wParam,
                                                       std::intptr_t lParam);

}  // namespace Base
}  // namespace Http
