#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Platform.h"

namespace Http {
namespace Base {

// Number and second tag of the thread message that tells the start-up
// thread a service has something to hand back (in the WM_APP range).
constexpr std::uint32_t kCompletionMessage = 0xAFCE;

// Base of the two asynchronous services. A worker that has made a request
// ready for hand-off calls WakeForHandOff; the first such call since the
// last hand-off posts one completion message naming the service to the
// start-up thread, where a WH_GETMESSAGE hook calls the service's Dispatch
// when the host's loop retrieves it, and Dispatch hands back everything
// ready. Requests that become ready together share that one message. While
// it hands them back, a Dispatch that still has some waiting calls
// WakeForHandOff again before a callback, which posts one more message
// unless one is on its way already: a loop run inside a callback (a modal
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

    // Runs on the start-up thread only; hands back what is ready, and must
    // be harmless when nothing is.
    virtual void Dispatch() {}

    // Posts one completion message for this service to the start-up thread.
    platform::PostResult PostCompletion();

    // Destroys `service` at once, or, when one of its Dispatch calls is
    // on the stack, as soon as that Dispatch has returned: on the same thread
    // (clean-up from inside a callback) the hook deletes it on the way out;
    // from another thread this waits for the Dispatch to end. From this call
    // on no new Dispatch reaches the service.
    static void Retire(AsyncServiceBase* service);

protected:
    // After a request became ready for hand-off (from any thread): wakes the
    // start-up thread unless a wake-up is already on its way. A queue that
    // is full leaves the hook to hand back at the host's next retrieval of
    // any message (posting once more after saying so, in case the host
    // emptied its queue meanwhile); a start-up thread that has ended is
    // never woken again.
    void WakeForHandOff();
    // At the start of Dispatch, before it looks for what is ready: requests
    // that become ready from now on need a wake-up of their own.
    void HandOffStarting() { wakePending.store(false); }

private:
    // A wake-up is on its way. Whoever makes a request ready appends it to
    // its service's list under the service's lock, then exchanges this;
    // Dispatch stores false, then reads the list under the same lock. If
    // Dispatch's read came first, its store happens before the exchange
    // (through the lock), so the exchange reads false and posts, or reads
    // true from a later exchange whose caller posts. If the append came
    // first, the read sees the request. Either way it is handed back; no
    // order stronger than the lock's is needed (testing/model checks the
    // interleavings, TESTING.md says how).
    std::atomic<bool> wakePending{false};
};

// The hook procedure; exposed for tests that drive it directly.
std::intptr_t KIV_PLATFORM_STDCALL CompletionHookProc(int code, std::uintptr_t wParam,
                                                       std::intptr_t lParam);

}  // namespace Base
}  // namespace Http
