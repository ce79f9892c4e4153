#include "Http/Base/Async/AsyncServiceBase.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <new>

namespace Http {
namespace Base {

namespace {

std::atomic<platform::HookHandle> completionHook{nullptr};
std::atomic<platform::ThreadId> startupThreadId{0};
// Set when a hand-off message could not be posted because the start-up
// thread's queue was full: the hook then hands back at the next retrieval
// of any message, which the host makes as it drains its queue. The queue's
// own lock orders the store before that retrieval: the store precedes a
// post that finds the queue full, and a retrieval still to come takes the
// queue's lock after that post, so the hook's load, relaxed or not, sees
// the flag.
std::atomic<bool> sweepAtNextRetrieval{false};

// One registration per live service. It outlives a Dispatch in progress so
// that the hook can tell, once Dispatch returns, whether clean-up retired
// the service meanwhile.
struct Registration {
    explicit Registration(AsyncServiceBase* owner) : service(owner) {}
    AsyncServiceBase* service;
    int activeDispatches = 0;
    platform::ThreadId dispatchThread = 0;
    // The thread whose sweep has yet to reach it, or 0. A thread's, since
    // a start-up thread still inside the hook after clean-up must not
    // dispatch the services a later start-up made on another thread.
    platform::ThreadId sweepOwedOn = 0;
    bool retired = false;
    bool waiterPresent = false;
};

std::mutex registryLock;
std::list<Registration> registry;  // a list: registrations never move
// Some service is owed a sweep, on some thread: a callback threw through
// the host's loop, or runs a loop of its own whose retrievals go on with
// the sweep. Changed under registryLock; the hook reads it without.
std::atomic<bool> sweepUnderWay{false};

std::condition_variable& DispatchEnded() {
    static std::condition_variable changed;
    return changed;
}

Registration* FindLocked(const AsyncServiceBase* service) {
    for (Registration& r : registry) {
        if (r.service == service) return &r;
    }
    return nullptr;
}

void EraseLocked(const AsyncServiceBase* service) {
    registry.remove_if([service](const Registration& r) { return r.service == service; });
}

// False when the hook could not be installed (no memory, or no queue for
// the thread).
bool InstallCompletionHook() {
    if (completionHook.load() != nullptr) return true;
    const platform::ThreadId thread = platform::CurrentThreadId();
    const platform::HookHandle hook = platform::SetGetMessageHook(&CompletionHookProc, thread);
    if (hook == nullptr) return false;
    startupThreadId.store(thread);
    completionHook.store(hook);
    return true;
}

void RemoveCompletionHook() {
    if (platform::HookHandle hook = completionHook.exchange(nullptr)) {
        platform::Unhook(hook);
        startupThreadId.store(0);
    }
}

// Ends one Dispatch of a registered service, and completes a retirement
// that happened while it ran. Runs also when a host callback throws through
// the host's loop, so that the service is neither left counted as busy nor
// kept alive for good.
void EndDispatch(AsyncServiceBase* service, Registration* registration) {
    std::unique_lock<std::mutex> lock(registryLock);
    if (--registration->activeDispatches > 0 || !registration->retired) return;
    if (registration->waiterPresent) {
        DispatchEnded().notify_all();
        return;
    }
    EraseLocked(service);
    lock.unlock();
    delete service;
}

// Calls Dispatch on a registered, non-retired service.
void DispatchIfLive(AsyncServiceBase* service) {
    Registration* registration = nullptr;
    {
        std::lock_guard<std::mutex> lock(registryLock);
        registration = FindLocked(service);
        if (registration == nullptr || registration->retired) return;
        ++registration->activeDispatches;
        registration->dispatchThread = platform::CurrentThreadId();
    }
    struct Ending {
        AsyncServiceBase* service;
        Registration* registration;
        ~Ending() { EndDispatch(service, registration); }
    } ending{service, registration};
    service->Dispatch();
}

// Posts one hand-off message naming `service` to the start-up thread. The
// service is not touched: it may be gone by the time the message is
// retrieved, and the hook then passes the message on.
platform::PostResult PostHandOffMessage(const AsyncServiceBase* service) {
    return platform::PostThreadMessage(startupThreadId.load(), kCompletionMessage,
                                       reinterpret_cast<std::uintptr_t>(service),
                                       static_cast<std::intptr_t>(kCompletionMessage));
}

// A sweep dispatches every service live when it began, each once, after a
// hand-off message could not be posted. Nothing is allocated: that may have
// been for want of memory.
void BeginSweep(platform::ThreadId self) {
    std::lock_guard<std::mutex> lock(registryLock);
    for (Registration& r : registry) {
        if (!r.retired) r.sweepOwedOn = self;
    }
    sweepUnderWay.store(true);
}

// The first service that `self`'s sweep has yet to reach, or null.
Registration* NextOwedLocked(platform::ThreadId self) {
    for (Registration& r : registry) {
        if (r.sweepOwedOn == self) return &r;
    }
    return nullptr;
}

// Before a Dispatch while `self`'s sweep is under way: a message naming a
// service it still owes, so that a retrieval comes to go on with it should
// the Dispatch never return to it (a callback that throws, or runs a loop
// that waits for that service's result). If the queue refuses the message,
// it is full, and a retrieval comes anyway.
void PostToGoOnWithSweep(platform::ThreadId self) {
    const AsyncServiceBase* owed = nullptr;
    {
        std::lock_guard<std::mutex> lock(registryLock);
        if (const Registration* r = NextOwedLocked(self)) owed = r->service;
    }
    if (owed != nullptr) PostHandOffMessage(owed);
}

// Dispatches the services the sweep has yet to reach. Each is found and
// struck off under the lock, which no Dispatch holds (a callback may clean
// the library up), so that any retrieval goes on with the rest: one in a
// loop that a callback runs, or the next one after a callback threw. For
// such a retrieval to come at all, a message names the next service owed
// before each Dispatch.
void GoOnWithSweep(platform::ThreadId self) {
    std::unique_lock<std::mutex> lock(registryLock);
    for (;;) {
        Registration* next = NextOwedLocked(self);
        if (next == nullptr) {
            bool owedElsewhere = false;
            for (const Registration& r : registry) owedElsewhere |= r.sweepOwedOn != 0;
            if (!owedElsewhere) sweepUnderWay.store(false);
            return;
        }
        next->sweepOwedOn = 0;
        AsyncServiceBase* service = next->service;
        const Registration* after = NextOwedLocked(self);
        const AsyncServiceBase* afterService = after != nullptr ? after->service : nullptr;
        lock.unlock();
        if (afterService != nullptr) PostHandOffMessage(afterService);
        DispatchIfLive(service);
        lock.lock();
    }
}

}  // namespace

AsyncServiceBase::AsyncServiceBase() {
    {
        std::lock_guard<std::mutex> lock(registryLock);
        registry.emplace_back(this);
    }
    // Without the hook nothing would ever be handed back: no service, then.
    if (!InstallCompletionHook()) {
        std::lock_guard<std::mutex> lock(registryLock);
        EraseLocked(this);
        throw std::bad_alloc();
    }
}

AsyncServiceBase::~AsyncServiceBase() {
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(registryLock);
        EraseLocked(this);
        last = registry.empty();
    }
    if (last) RemoveCompletionHook();
}

platform::PostResult AsyncServiceBase::PostCompletion() { return PostHandOffMessage(this); }

void HandOffSignal::Send() {
    if (inFlight.exchange(true)) return;
    // Posted, or no queue to post to (the start-up thread has ended): in
    // both cases nothing more is owed; the latter waits for clean-up.
    if (owner.PostCompletion() != platform::PostResult::QueueFull) return;
    // Refused: from now on any retrieval hands back. But the host may have
    // emptied its queue between the refusal and this store, and be waiting
    // for a message that nobody would send: post once more. Refused again,
    // the queue is full, so the host has a retrieval still to make, and it
    // sees the flag.
    sweepAtNextRetrieval.store(true);
    if (owner.PostCompletion() == platform::PostResult::QueueFull) inFlight.store(false);
}

void AsyncServiceBase::Retire(AsyncServiceBase* service) {
    std::unique_lock<std::mutex> lock(registryLock);
    Registration* registration = FindLocked(service);
    if (registration == nullptr || registration->retired) return;
    registration->retired = true;
    if (registration->activeDispatches > 0) {
        // Nested inside its own Dispatch: the hook frame below us deletes it.
        if (registration->dispatchThread == platform::CurrentThreadId()) return;
        registration->waiterPresent = true;
        DispatchEnded().wait(lock, [registration] { return registration->activeDispatches == 0; });
    }
    EraseLocked(service);
    lock.unlock();
    delete service;
}

std::intptr_t KIV_PLATFORM_STDCALL CompletionHookProc(int code, std::uintptr_t wParam,
                                                       std::intptr_t lParam) {
    if (code == platform::kHookAction) {
        // A refused hand-off message is owed at any retrieval, another
        // service's message included: the queue may hold nothing else.
        if (sweepAtNextRetrieval.load(std::memory_order_relaxed) &&
            sweepAtNextRetrieval.exchange(false)) {
            BeginSweep(platform::CurrentThreadId());
        }
        // The message's own service first, while a service it names is
        // surely one this thread's start-up made: a callback may clean the
        // library up, and another thread start it again.
        const auto* message = reinterpret_cast<const platform::Message*>(lParam);
        const bool sweeping = sweepUnderWay.load();
        if (message->hwnd == nullptr && message->message == kCompletionMessage &&
            message->lParam == static_cast<std::intptr_t>(kCompletionMessage) &&
            message->wParam != 0) {
            if (sweeping) PostToGoOnWithSweep(platform::CurrentThreadId());
            DispatchIfLive(reinterpret_cast<AsyncServiceBase*>(message->wParam));
        }
        if (sweeping) GoOnWithSweep(platform::CurrentThreadId());
    }
    return platform::CallNextHook(completionHook.load(), code, wParam, lParam);
}

}  // namespace Base
}  // namespace Http
