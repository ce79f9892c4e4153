/*
 * Routes completion messages posted to the start-up thread into the Dispatch of the service they
 * name, while letting services be destroyed safely around those calls. A mutex-guarded linked list
 * holds one Registration per constructed service: the constructor adds it and installs the message
 * hook, and the destructor removes it and unhooks after the last one. The hook looks a service up
 * here before calling it. It counts the Dispatch calls in progress so that Retire, from any
 * thread, defers the delete until the count falls to zero.
 */
#include "Http/Base/AsyncServiceBase.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace Http {
namespace Base {

namespace {

std::atomic<platform::HookHandle> completionHook{nullptr};
std::atomic<platform::ThreadId> startupThreadId{0};

// One registration per live service. It outlives a Dispatch in progress so
// that the hook can tell, once Dispatch returns, whether clean-up retired
// the service meanwhile.
struct Registration {
    AsyncServiceBase* service;
    int activeDispatches = 0;
    platform::ThreadId dispatchThread = 0;
    bool retired = false;
    bool waiterPresent = false;
    Registration* next = nullptr;
};

std::mutex registryLock;
Registration* registry = nullptr;

// A function-local static shared by every waiting Retire; each waiter rechecks its own
// registration's count when woken.
std::condition_variable& DispatchEnded() {
    static std::condition_variable changed;
    return changed;
}

Registration* FindLocked(const AsyncServiceBase* service) {
    for (Registration* r = registry; r != nullptr; r = r->next) {
        if (r->service == service) return r;
    }
    return nullptr;
}

// Absent entries are a no-op, so the destructor's own erase after Retire or EndDispatch has
// already erased it does nothing.
void EraseLocked(const AsyncServiceBase* service) {
    for (Registration** link = &registry; *link != nullptr; link = &(*link)->next) {
        if ((*link)->service == service) {
            Registration* gone = *link;
            *link = gone->next;
            delete gone;
            return;
        }
    }
}

void InstallCompletionHook() {
    // The thread that constructs the first service becomes the start-up thread that every
    // PostCompletion targets.
    if (completionHook.load() != nullptr) return;
    startupThreadId.store(platform::CurrentThreadId());
    completionHook.store(platform::SetGetMessageHook(&CompletionHookProc, startupThreadId.load()));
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
    // Only the last Dispatch to end, and only on a retired service, goes on to destroy it.
    if (--registration->activeDispatches > 0 || !registration->retired) return;
    // A waiting Retire does the erase and delete itself, so the registration must stay listed and
    // valid for its predicate.
    if (registration->waiterPresent) {
        DispatchEnded().notify_all();
        return;
    }
    EraseLocked(service);
    // Unlocked before delete, since the destructor locks registryLock again and the mutex is not
    // recursive.
    lock.unlock();
    delete service;
}

// Calls Dispatch on a registered, non-retired service.
void DispatchIfLive(AsyncServiceBase* service) {
    Registration* registration = nullptr;
    {
        std::lock_guard<std::mutex> lock(registryLock);
        registration = FindLocked(service);
        // A message still queued for a retired or destroyed service is ignored here.
        if (registration == nullptr || registration->retired) return;
        ++registration->activeDispatches;
        registration->dispatchThread = platform::CurrentThreadId();
    }
    // Runs EndDispatch even when Dispatch throws, so the count always drops back.
    struct Ending {
        AsyncServiceBase* service;
        Registration* registration;
        ~Ending() { EndDispatch(service, registration); }
    } ending{service, registration};
    service->Dispatch();
}

}  // namespace

platform::ThreadId StartupThreadId() { return startupThreadId.load(); }

AsyncServiceBase::AsyncServiceBase() {
    auto* registration = new Registration{this};
    {
        std::lock_guard<std::mutex> lock(registryLock);
        registration->next = registry;
        registry = registration;
    }
    InstallCompletionHook();
}

AsyncServiceBase::~AsyncServiceBase() {
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(registryLock);
        EraseLocked(this);
        last = registry == nullptr;
    }
    if (last) RemoveCompletionHook();
}

platform::PostResult AsyncServiceBase::PostCompletion() {
    return platform::PostThreadMessage(startupThreadId.load(), kCompletionMessage,
                                       reinterpret_cast<std::uintptr_t>(this),
                                       static_cast<std::intptr_t>(kCompletionMessage));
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
    if (code >= 0) {
        const auto* message = reinterpret_cast<const platform::Message*>(lParam);
        // Only messages matching every part PostCompletion sets are taken; every message, ours or
        // not, is still passed to the next hook.
        if (message->hwnd == nullptr && message->message == kCompletionMessage &&
            message->lParam == static_cast<std::intptr_t>(kCompletionMessage) &&
            code == platform::kHookAction && message->wParam != 0) {
            DispatchIfLive(reinterpret_cast<AsyncServiceBase*>(message->wParam));
        }
    }
    return platform::CallNextHook(completionHook.load(), code, wParam, lParam);
}

}  // namespace Base
}  // namespace Http
