// Per-thread message queues and WH_GETMESSAGE-style hooks for POSIX hosts.
//
// What a thread has here, its queue and the hooks on its retrievals, lives
// in one record that the thread owns and that ends with it, as a thread's
// queue and hooks end with it on Windows: a later thread that happens to get
// the same kernel id starts with none. Only the owner retrieves; any thread
// posts to it or hooks it through the registry, which maps the ids of live
// threads to their records. Hooks run on the retrieving thread after every
// internal lock has been released, so a hook may do anything a host may do.
//
// Running out of memory fails the call that needed it (a null, 0 or -1
// result, errno ENOMEM) and nothing else: no exception leaves this library,
// nothing aborts, and what is already queued or hooked stays as it was.
// Posting never allocates while a queue holds fewer than kInitialSlots
// messages, and removing a hook or ending a thread never allocates at all.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <new>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivMsgLoop.h"

namespace {

struct Hook {
    kmsgHookProc procedure;
    std::uintptr_t handle;
    std::atomic<bool> removed{false};
};
using Chain = std::vector<std::shared_ptr<Hook>>;  // one thread's hooks, newest first

// A thread's queue: a ring of slots, allocated with the queue and grown by
// doubling up to the queue's limit, so that a post into a queue with room
// allocates nothing.
class MessageRing {
public:
    static constexpr std::size_t kInitialSlots = 64;

    MessageRing() : slots(new kmsgMessage[kInitialSlots]), capacity(kInitialSlots) {}

    bool Empty() const { return count == 0; }
    std::size_t Size() const { return count; }
    const kmsgMessage& Front() const { return slots[head]; }
    void PopFront() {
        head = (head + 1) % capacity;
        --count;
    }
    // False, changing nothing, when the ring is full and cannot grow.
    bool PushBack(const kmsgMessage& message) {
        if (count == capacity && !Grow()) return false;
        slots[(head + count) % capacity] = message;
        ++count;
        return true;
    }

private:
    bool Grow() {
        const std::size_t larger = capacity * 2;
        std::unique_ptr<kmsgMessage[]> grown(new (std::nothrow) kmsgMessage[larger]);
        if (!grown) return false;
        for (std::size_t i = 0; i < count; ++i) grown[i] = slots[(head + i) % capacity];
        slots = std::move(grown);
        capacity = larger;
        head = 0;
        return true;
    }

    std::unique_ptr<kmsgMessage[]> slots;
    std::size_t capacity;
    std::size_t head = 0;
    std::size_t count = 0;
};

struct ThreadRecord {
    std::mutex mutex;
    std::condition_variable arrived;
    MessageRing messages;
    bool quitPending = false;
    int exitCode = 0;
    // Replaced, never changed in place, so that a retrieval takes the chain
    // as it is with one reference and walks it without the lock. Null while
    // the thread has no hooks.
    std::shared_ptr<const Chain> hooks;
    // Kept readable exactly while something waits, so a host's poll loop and
    // our own state never disagree. Nobody but us reads it. Made on the
    // owner's first request only: a loop that waits in kmsgGetMessage never
    // asks, and then posts and retrievals cost no system call for it.
    int eventFd = -1;
    bool eventSet = false;

    ~ThreadRecord() {
        if (eventFd >= 0) close(eventFd);
    }

    // Caller holds `mutex`.
    int Descriptor() {
        if (eventFd < 0) {
            eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            eventSet = false;
            SyncDescriptor();
        }
        return eventFd;
    }

    bool Waiting() const { return !messages.Empty() || quitPending; }

    // Caller holds `mutex`.
    void SyncDescriptor() {
        if (eventFd < 0 || Waiting() == eventSet) return;
        std::uint64_t value = 1;
        if (eventSet) {
            while (read(eventFd, &value, sizeof value) < 0 && errno == EINTR) {
            }
        } else {
            while (write(eventFd, &value, sizeof value) < 0 && errno == EINTR) {
            }
        }
        eventSet = !eventSet;
    }
};

// Leaked on purpose: detached threads may still post while the process runs
// its static destructors.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<ThreadRecord>> threads;
    // Hook handles are numbers never given out twice, so a stale one (its
    // thread ended, or it was removed) names nothing rather than a newer
    // hook that happens to sit at the same address.
    struct HookEntry {
        std::weak_ptr<ThreadRecord> thread;
        std::shared_ptr<Hook> hook;
    };
    std::unordered_map<std::uintptr_t, HookEntry> hooks;
    std::uintptr_t lastHandle = 0;
};
// In static storage rather than on the heap, so that finding it never fails.
Registry& TheRegistry() {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* registry = new (storage) Registry;
    return *registry;
}

// Cached per thread, since every post and retrieval asks; a forked child's
// one thread forgets its parent's id.
thread_local std::uint32_t cachedThreadId = 0;

void ForgetThreadIdInChild() { cachedThreadId = 0; }

std::uint32_t ThisThreadId() {
    if (cachedThreadId == 0) {
        static const int forkHandler = pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild);
        (void)forkHandler;
        cachedThreadId = static_cast<std::uint32_t>(gettid());
    }
    return cachedThreadId;
}

// Unregisters the record, and with it every hook on this thread, when the
// thread ends: later posts fail rather than pile up in a queue nobody will
// read, and no hook of this thread ever runs on another.
struct RecordOwner {
    std::shared_ptr<ThreadRecord> record;
    ~RecordOwner() {
        // An owner whose record could not be made is dropped by OwnRecord
        // before anything was registered.
        if (record == nullptr) return;
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.threads.find(ThisThreadId());
        if (it != registry.threads.end() && it->second == record) registry.threads.erase(it);
        std::lock_guard<std::mutex> recordLock(record->mutex);
        if (record->hooks) {
            for (const auto& hook : *record->hooks) registry.hooks.erase(hook->handle);
            record->hooks.reset();
        }
    }
};

// Each thread's RecordOwner hangs off this key, whose destructor runs when
// the thread ends. Not a thread_local object with a destructor: the C++
// runtime registers such a destructor on the thread's first use, with an
// allocation whose failure aborts the process.
pthread_key_t ownerKey;
bool ownerKeyReady = false;

void DeleteOwner(void* owner) { delete static_cast<RecordOwner*>(owner); }

void MakeOwnerKey() { ownerKeyReady = pthread_key_create(&ownerKey, &DeleteOwner) == 0; }

// The calling thread's record, made on first use; null, with errno ENOMEM
// (or EAGAIN from the system), when it cannot be made.
ThreadRecord* OwnRecord() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, &MakeOwnerKey);
    if (!ownerKeyReady) {
        errno = EAGAIN;
        return nullptr;
    }
    if (auto* owner = static_cast<RecordOwner*>(pthread_getspecific(ownerKey))) {
        return owner->record.get();
    }
    try {
        auto owner = std::make_unique<RecordOwner>();
        owner->record = std::make_shared<ThreadRecord>();
        if (pthread_setspecific(ownerKey, owner.get()) != 0) {
            errno = ENOMEM;
            return nullptr;
        }
        ThreadRecord* record = owner->record.get();
        Registry& registry = TheRegistry();
        try {
            std::lock_guard<std::mutex> lock(registry.mutex);
            registry.threads[ThisThreadId()] = owner->record;
        } catch (const std::bad_alloc&) {
            pthread_setspecific(ownerKey, nullptr);
            throw;
        }
        owner.release();
        return record;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}

int Post(std::uint32_t threadId, const kmsgMessage& message) {
    Registry& registry = TheRegistry();
    // The registry lock is held across the post so that once an owner has
    // unregistered, no post can still land in its queue.
    std::lock_guard<std::mutex> registryLock(registry.mutex);
    auto it = registry.threads.find(threadId);
    if (it == registry.threads.end()) {
        errno = ESRCH;
        return 0;
    }
    ThreadRecord& record = *it->second;
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        if (record.messages.Size() >= KMSG_QUEUE_LIMIT) {
            errno = EAGAIN;
            return 0;
        }
        if (!record.messages.PushBack(message)) {
            errno = ENOMEM;
            return 0;
        }
        record.SyncDescriptor();
    }
    // Notified after the record's lock is released, so that the woken owner
    // does not at once block again on it. The registry's lock, still held,
    // keeps the record alive.
    record.arrived.notify_one();
    return 1;
}

// ---- hooks ------------------------------------------------------------------

// One chain walk: the hooks of this thread as they were when the retrieval
// started, and where kmsgCallNextHook goes next. A retrieval made inside a
// hook walks its own frame; the outer one resumes when it returns.
struct HookFrame {
    std::shared_ptr<const Chain> chain;
    std::size_t next = 0;
    HookFrame* outer = nullptr;
};
thread_local HookFrame* currentFrame = nullptr;

intptr_t CallNext(HookFrame& frame, int code, uintptr_t wParam, intptr_t lParam) {
    const Chain& chain = *frame.chain;
    const std::size_t start = frame.next;
    std::size_t i = start;
    while (i < chain.size() && chain[i]->removed.load()) ++i;
    if (i == chain.size()) return 0;
    frame.next = i + 1;
    const intptr_t result = chain[i]->procedure(code, wParam, lParam);
    // A hook may pass the call on more than once; each time reaches the same
    // successor.
    frame.next = start;
    return result;
}

void RunHooks(std::shared_ptr<const Chain> chain, unsigned removeFlag, kmsgMessage* message) {
    if (!chain || chain->empty()) return;
    HookFrame frame;
    frame.chain = std::move(chain);
    frame.outer = currentFrame;
    currentFrame = &frame;
    struct Restore {
        HookFrame& frame;
        ~Restore() { currentFrame = frame.outer; }
    } restore{frame};
    CallNext(frame, KMSG_HC_ACTION, removeFlag, reinterpret_cast<intptr_t>(message));
}

// Takes or copies the next message; false when nothing waits. The quit
// message comes only once the queue holds nothing else. Caller holds the
// record's lock.
bool Retrieve(ThreadRecord& record, kmsgMessage* message, bool remove) {
    if (!record.messages.Empty()) {
        *message = record.messages.Front();
        if (remove) record.messages.PopFront();
    } else if (record.quitPending) {
        *message = kmsgMessage{nullptr, KMSG_QUIT, static_cast<uintptr_t>(record.exitCode), 0};
        if (remove) record.quitPending = false;
    } else {
        return false;
    }
    record.SyncDescriptor();
    return true;
}

// A copy of `chain` with `hook` in front; null when there is no memory.
std::shared_ptr<const Chain> WithHook(const std::shared_ptr<const Chain>& chain,
                                      const std::shared_ptr<Hook>& hook) {
    try {
        auto grown = std::make_shared<Chain>();
        grown->reserve((chain ? chain->size() : 0) + 1);
        grown->push_back(hook);
        if (chain) grown->insert(grown->end(), chain->begin(), chain->end());
        return grown;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* SetHook(kmsgHookProc proc, uint32_t threadId) {
    // A thread that hooks its own retrievals is about to be posted to: it
    // gets its queue now, so that nothing posted before its loop first runs
    // is refused (on Windows such a thread has its queue already).
    if (threadId == ThisThreadId() && OwnRecord() == nullptr) return nullptr;
    std::shared_ptr<Hook> hook;
    try {
        hook = std::make_shared<Hook>();
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
    hook->procedure = proc;
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.threads.find(threadId);
    if (it == registry.threads.end()) {
        errno = ESRCH;  // no such thread, or one without a queue
        return nullptr;
    }
    ThreadRecord& record = *it->second;
    std::lock_guard<std::mutex> recordLock(record.mutex);
    // Everything that may fail comes before anything changes.
    std::shared_ptr<const Chain> chain = WithHook(record.hooks, hook);
    if (!chain) {
        errno = ENOMEM;
        return nullptr;
    }
    hook->handle = registry.lastHandle + 1;
    try {
        registry.hooks.emplace(hook->handle, Registry::HookEntry{it->second, hook});
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
    registry.lastHandle = hook->handle;
    record.hooks = std::move(chain);
    return reinterpret_cast<void*>(hook->handle);
}

}  // namespace

extern "C" {

KMSG_API int kmsgGetMessage(kmsgMessage* msg) {
    if (msg == nullptr) return -1;
    ThreadRecord* record = OwnRecord();
    if (record == nullptr) return -1;
    std::shared_ptr<const Chain> hooks;
    {
        std::unique_lock<std::mutex> lock(record->mutex);
        record->arrived.wait(lock, [&] { return record->Waiting(); });
        Retrieve(*record, msg, true);
        hooks = record->hooks;
    }
    RunHooks(std::move(hooks), KMSG_REMOVE, msg);
    return msg->message == KMSG_QUIT ? 0 : 1;
}

KMSG_API int kmsgPeekMessage(kmsgMessage* msg, unsigned removeFlag) {
    if (msg == nullptr) return 0;
    ThreadRecord* record = OwnRecord();
    if (record == nullptr) return 0;
    const bool remove = (removeFlag & KMSG_REMOVE) != 0;
    std::shared_ptr<const Chain> hooks;
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        if (!Retrieve(*record, msg, remove)) return 0;
        hooks = record->hooks;
    }
    RunHooks(std::move(hooks), remove ? KMSG_REMOVE : KMSG_NOREMOVE, msg);
    return 1;
}

KMSG_API void kmsgPostQuitMessage(int exitCode) {
    ThreadRecord* record = OwnRecord();
    if (record == nullptr) return;
    std::lock_guard<std::mutex> lock(record->mutex);
    record->quitPending = true;
    record->exitCode = exitCode;
    record->SyncDescriptor();
}

KMSG_API int kmsgPostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam,
                                   intptr_t lParam) {
    return Post(threadId, kmsgMessage{nullptr, message, wParam, lParam});
}

KMSG_API int kmsgPostWindowMessage(uint32_t threadId, void* hwnd, uint32_t message,
                                   uintptr_t wParam, intptr_t lParam) {
    if (hwnd == nullptr) {
        errno = EINVAL;
        return 0;
    }
    return Post(threadId, kmsgMessage{hwnd, message, wParam, lParam});
}

KMSG_API int kmsgQueueDescriptor(void) {
    ThreadRecord* record = OwnRecord();
    if (record == nullptr) return -1;
    std::lock_guard<std::mutex> lock(record->mutex);
    return record->Descriptor();
}

KMSG_API uint32_t kmsgCurrentThreadId(void) { return ThisThreadId(); }

KMSG_API void* kmsgSetMessageHook(kmsgHookProc proc, uint32_t threadId) {
    if (proc == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return SetHook(proc, threadId);
}

KMSG_API intptr_t kmsgCallNextHook(void* /*hook*/, int code, uintptr_t wParam, intptr_t lParam) {
    if (currentFrame == nullptr) return 0;
    return CallNext(*currentFrame, code, wParam, lParam);
}

KMSG_API int kmsgUnhook(void* handle) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.hooks.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == registry.hooks.end()) {
        errno = EINVAL;
        return 0;
    }
    const std::shared_ptr<Hook> hook = it->second.hook;
    // Registered hooks belong to live threads: an ending thread takes its
    // hooks out of the registry before its record goes.
    const std::shared_ptr<ThreadRecord> record = it->second.thread.lock();
    registry.hooks.erase(it);
    // From here on every walk skips it, one in progress included. Taking it
    // out of the chain too is only tidiness: without memory for a new chain
    // it stays there, skipped, until the thread's next hook change or end.
    hook->removed.store(true);
    if (record != nullptr) {
        std::lock_guard<std::mutex> recordLock(record->mutex);
        if (!record->hooks) return 1;
        try {
            auto chain = std::make_shared<Chain>();
            chain->reserve(record->hooks->size());
            for (const auto& other : *record->hooks) {
                if (other != hook) chain->push_back(other);
            }
            record->hooks = chain->empty() ? nullptr : std::move(chain);
        } catch (const std::bad_alloc&) {
        }
    }
    return 1;
}

}  // extern "C"
