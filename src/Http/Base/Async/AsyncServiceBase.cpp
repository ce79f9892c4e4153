#include "Http/Base/Async/AsyncServiceBase.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <new>

namespace Http {
namespace Base {

namespace {

// A thread that services hand back on: its hook and its one signal. It
// outlives its services' registrations while a hand-off on it is under way,
// so that the hand-off never compares against a record made afresh at the
// same address.
struct StartupThread {
    explicit StartupThread(platform::ThreadId id) : signal(id) {}
    HandOffSignal signal;
    platform::HookHandle hook = nullptr;
    int registered = 0;  // registrations naming it, retired ones included
    int live = 0;        // of those, not retired: the session under way
    int handOffs = 0;    // hand-offs under way on it
};

// One registration per service until its destruction. It outlives a
// Dispatch in progress so that the hand-off can tell, once Dispatch
// returns, whether clean-up retired the service meanwhile.
struct Registration {
    Registration(AsyncServiceBase* owner, StartupThread* on) : service(owner), thread(on) {}
    AsyncServiceBase* service;
    StartupThread* thread;
    int activeDispatches = 0;
    platform::ThreadId dispatchThread = 0;
    std::uint64_t reachedInRound = 0;  // the last hand-off that dispatched it
    bool retired = false;
    bool waiterPresent = false;
};

std::mutex registryLock;
std::list<StartupThread> startupThreads;  // lists: records never move
std::list<Registration> registry;
std::uint64_t handOffRounds = 0;
// Start-up threads whose refused post is still to be made up at their next
// retrieval: while there are none, the hook looks at its own messages only.
std::atomic<int> refusalsOwed{0};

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

StartupThread* FindThreadLocked(platform::ThreadId id) {
    for (StartupThread& t : startupThreads) {
        if (t.signal.Thread() == id) return &t;
    }
    return nullptr;
}

// Forgets `thread` once nothing names it; the caller removes the hook it
// returns after releasing the lock.
platform::HookHandle ForgetIfUnusedLocked(StartupThread* thread) {
    if (thread->registered > 0 || thread->handOffs > 0) return nullptr;
    thread->signal.TakeRefusal();  // owed to nobody now
    const platform::HookHandle hook = thread->hook;
    startupThreads.remove_if([thread](const StartupThread& t) { return &t == thread; });
    return hook;
}

void RemoveHook(platform::HookHandle hook) {
    if (hook != nullptr) platform::Unhook(hook);
}

// Ends one Dispatch of a registered service, and completes a retirement
// that happened while it ran. Runs also when a host callback throws through
// the host's loop, so that the service is neither left counted as busy nor
// kept alive for good.
void EndDispatch(Registration* registration) {
    std::unique_lock<std::mutex> lock(registryLock);
    if (--registration->activeDispatches > 0 || !registration->retired) return;
    if (registration->waiterPresent) {
        // The waiting Retire deletes it.
        DispatchEnded().notify_all();
        return;
    }
    AsyncServiceBase* service = registration->service;
    lock.unlock();
    delete service;
}

// The hand-off on the calling thread, for a retrieval of its message (or of
// any message, after a refused post): every live service of the thread,
// each once, in the order they were registered. Each is found and marked
// under the lock, which no Dispatch holds (a callback may clean the library
// up), so that services may come and go meanwhile. A callback that runs a
// loop of its own, or throws, leaves the rest to a later retrieval, which
// Dispatch has posted for before calling back.
void HandOff(std::uintptr_t named) {
    const platform::ThreadId self = platform::CurrentThreadId();
    StartupThread* thread = nullptr;
    std::uint64_t round = 0;
    {
        std::lock_guard<std::mutex> lock(registryLock);
        thread = FindThreadLocked(self);
        if (thread == nullptr) return;
        const bool refusal = thread->signal.TakeRefusal();
        // A message of an earlier session on this thread, or from
        // elsewhere, names another signal.
        if (!refusal && named != reinterpret_cast<std::uintptr_t>(&thread->signal)) return;
        thread->signal.Rearm();
        ++thread->handOffs;
        round = ++handOffRounds;
    }
    struct Ending {
        StartupThread* thread;
        ~Ending() {
            platform::HookHandle unused = nullptr;
            {
                std::lock_guard<std::mutex> lock(registryLock);
                --thread->handOffs;
                unused = ForgetIfUnusedLocked(thread);
            }
            RemoveHook(unused);
        }
    } ending{thread};
    for (;;) {
        Registration* next = nullptr;
        {
            std::lock_guard<std::mutex> lock(registryLock);
            for (Registration& r : registry) {
                if (r.thread == thread && !r.retired && r.reachedInRound != round) {
                    next = &r;
                    break;
                }
            }
            if (next == nullptr) return;
            next->reachedInRound = round;
            ++next->activeDispatches;
            next->dispatchThread = self;
        }
        struct DispatchEnding {
            Registration* registration;
            ~DispatchEnding() { EndDispatch(registration); }
        } dispatchEnding{next};
        next->service->Dispatch();
    }
}

}  // namespace

platform::PostResult HandOffSignal::Post() {
    return platform::PostToThread(thread, kCompletionMessage,
                                       reinterpret_cast<std::uintptr_t>(this),
                                       static_cast<std::intptr_t>(kCompletionMessage));
}

void HandOffSignal::Send() {
    if (inFlight.exchange(true)) return;
    // Posted, or no queue to post to (the start-up thread has ended): in
    // both cases nothing more is owed; the latter waits for clean-up.
    if (Post() != platform::PostResult::QueueFull) return;
    // Refused: from now on any retrieval hands back. But the host may have
    // emptied its queue between the refusal and this store, and be waiting
    // for a message that nobody would send: post once more. Refused again,
    // the queue is full, so the host has a retrieval still to make, and it
    // sees the flag.
    if (!refused.exchange(true)) refusalsOwed.fetch_add(1);
    if (Post() == platform::PostResult::QueueFull) inFlight.store(false);
}

bool HandOffSignal::TakeRefusal() {
    if (!refused.load(std::memory_order_relaxed) || !refused.exchange(false)) return false;
    refusalsOwed.fetch_sub(1);
    return true;
}

AsyncServiceBase::AsyncServiceBase() : handOff(Register(this)) {}

HandOffSignal& AsyncServiceBase::Register(AsyncServiceBase* service) {
    const platform::ThreadId self = platform::CurrentThreadId();
    std::lock_guard<std::mutex> lock(registryLock);
    // The session under way, if any; else this thread's, still winding down
    // after a clean-up inside one of its callbacks; else a new one here.
    StartupThread* thread = nullptr;
    for (StartupThread& t : startupThreads) {
        if (t.live > 0) thread = &t;
    }
    if (thread == nullptr) thread = FindThreadLocked(self);
    const bool fresh = thread == nullptr;
    if (fresh) {
        startupThreads.emplace_back(self);
        thread = &startupThreads.back();
    }
    try {
        registry.emplace_back(service, thread);
    } catch (...) {
        if (fresh) startupThreads.pop_back();
        throw;
    }
    if (fresh) {
        // Without the hook nothing would ever be handed back: no service,
        // then.
        thread->hook = platform::SetGetMessageHook(&CompletionHookProc, self);
        if (thread->hook == nullptr) {
            registry.pop_back();
            startupThreads.pop_back();
            throw std::bad_alloc();
        }
    }
    ++thread->registered;
    ++thread->live;
    return thread->signal;
}

AsyncServiceBase::~AsyncServiceBase() {
    platform::HookHandle unused = nullptr;
    {
        std::lock_guard<std::mutex> lock(registryLock);
        Registration* registration = FindLocked(this);
        if (registration == nullptr) return;
        StartupThread* thread = registration->thread;
        if (!registration->retired) --thread->live;
        registry.remove_if([this](const Registration& r) { return r.service == this; });
        --thread->registered;
        unused = ForgetIfUnusedLocked(thread);
    }
    RemoveHook(unused);
}

bool AsyncServiceBase::OthersHaveReady() const {
    std::lock_guard<std::mutex> held(registryLock);
    for (const Registration& r : registry) {
        if (r.service == this || r.retired || &r.thread->signal != &handOff) continue;
        System::ScopedLock serviceHeld(r.service->lock);
        if (r.service->HasReadyLocked()) return true;
    }
    return false;
}

void AsyncServiceBase::Retire(AsyncServiceBase* service) {
    std::unique_lock<std::mutex> lock(registryLock);
    Registration* registration = FindLocked(service);
    if (registration == nullptr || registration->retired) return;
    registration->retired = true;
    --registration->thread->live;
    if (registration->activeDispatches > 0) {
        // Nested inside its own Dispatch: the hand-off below us deletes it.
        if (registration->dispatchThread == platform::CurrentThreadId()) return;
        registration->waiterPresent = true;
        DispatchEnded().wait(lock, [registration] { return registration->activeDispatches == 0; });
    }
    lock.unlock();
    delete service;
}

std::intptr_t KIV_PLATFORM_STDCALL CompletionHookProc(int code, std::uintptr_t wParam,
                                                       std::intptr_t lParam) {
    if (code == platform::kHookAction) {
        const auto* message = reinterpret_cast<const platform::Message*>(lParam);
        const bool ours = message->hwnd == nullptr && message->message == kCompletionMessage &&
                          message->lParam == static_cast<std::intptr_t>(kCompletionMessage) &&
                          message->wParam != 0;
        // A refused post is owed at any retrieval, the host's own messages
        // included: the queue may hold nothing else.
        if (ours || refusalsOwed.load(std::memory_order_relaxed) > 0) {
            HandOff(ours ? message->wParam : 0);
        }
    }
    // The handle is not looked at, on Windows or by the message library.
    return platform::CallNextHook(nullptr, code, wParam, lParam);
}

}  // namespace Base
}  // namespace Http
