#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "System/CriticalSection.h"
#include "platform/Platform.h"

namespace Http {
namespace Base {

// Number and second tag of the thread message that tells the start-up
// thread a service has something to hand back (in the WM_APP range).
constexpr std::uint32_t kCompletionMessage = 0xAFCE;

class AsyncServiceBase;
class HttpRequest;

// The coalesced wake-up of the start-up thread for one service, as libuv's
// uv_async_t is for a loop: any number of Sends between two hand-offs post
// one completion message naming the service.
//
// Why a Send cannot be lost: whoever makes a request ready adds it to its
// service's hand-off list under the service's lock, then Sends, which
// exchanges `inFlight`; Dispatch Rearms (stores false), then reads the list
// under the same lock. If Dispatch's read came first, its store happens
// before the exchange (through the lock), so the exchange reads false and
// posts, or reads true from a later exchange whose caller posts. If the
// addition came first, the read sees the request. Either way it is handed
// back; no order stronger than the lock's is needed (testing/model checks
// the interleavings, TESTING.md says how).
//
// A queue that is full refuses the post: then the hook hands back at the
// host's next retrieval of any message, and Send posts once more after
// saying so, in case the host emptied its queue meanwhile. A start-up
// thread that has ended is never woken again.
class HandOffSignal {
public:
    explicit HandOffSignal(AsyncServiceBase& service) : owner(service) {}
    HandOffSignal(const HandOffSignal&) = delete;
    HandOffSignal& operator=(const HandOffSignal&) = delete;

    // Any thread, after a request became ready for hand-off.
    void Send();
    // The start-up thread, as a hand-off starts and before it looks for
    // what is ready: requests ready from now on need a Send of their own.
    void Rearm() { inFlight.store(false); }

private:
    AsyncServiceBase& owner;
    std::atomic<bool> inFlight{false};
};

// Base of the two asynchronous services: the hand-off of finished requests
// to the start-up thread, and the service's lock.
//
// A worker that has made a request ready Sends `handOff`. Its message
// reaches the start-up thread, where a WH_GETMESSAGE hook calls the
// service's Dispatch when the host's loop retrieves it, and Dispatch hands
// back everything ready, one request at a time. Requests that become ready
// together share that one message. While some still wait, Dispatch Sends
// again before each callback: a loop run inside a callback (a modal
// dialog) then hands back the rest. When no callback runs a loop, that
// message reaches a Dispatch with little or nothing left to do.
//
// Every live service is registered, so that a message naming a destroyed
// service (still queued at clean-up, or from elsewhere) is passed on
// untouched. The hook is installed by the first service constructed and
// removed with the last one, so a later start-up installs it afresh on its
// own thread.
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

    // Posts one completion message for this service to the start-up thread.
    platform::PostResult PostCompletion();

    // Destroys `service` at once, or, when one of its Dispatch calls is
    // on the stack, as soon as that Dispatch has returned: on the same thread
    // (clean-up from inside a callback) the hook deletes it on the way out;
    // from another thread this waits for the Dispatch to end. From this call
    // on no new Dispatch reaches the service.
    static void Retire(AsyncServiceBase* service);

protected:
    // Under `lock`: unlinks the first request ready for hand-off, readied
    // for its callback, and says whether more wait; null when none is.
    virtual std::unique_ptr<HttpRequest> TakeReadyLocked(bool& more) = 0;
    // Called by Dispatch after the lock is released, before the callback.
    virtual void BeforeCallback(HttpRequest&) {}

    // Guards the service's lists, its ids and its requests' states; never
    // held while host code runs or while anyone waits for a thread.
    System::CriticalSection lock;
    HandOffSignal handOff{*this};
};

// The hook procedure; exposed for tests that drive it directly.
std::intptr_t KIV_PLATFORM_STDCALL CompletionHookProc(int code, std::uintptr_t wParam,
                                                       std::intptr_t lParam);

}  // namespace Base
}  // namespace Http
