// Threads and the worker's semaphore, with the C++ standard library.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/Platform.h"

namespace platform {

// Where a thread started suspended waits until it is resumed. Shared with
// the thread itself, so that a handle released while the thread is still
// held leaves it held, as Windows does, without freeing what it waits on.
struct Gate {
    std::mutex lock;
    std::condition_variable opened;
    bool held = true;

    void Pass() {
        std::unique_lock<std::mutex> guard(lock);
        opened.wait(guard, [this] { return !held; });
    }
};

struct Thread {
    std::thread thread;
    std::shared_ptr<Gate> gate;  // null for a thread started running
};

Thread* StartThread(ThreadRoutine routine, void* argument, bool suspended) {
    if (routine == nullptr) return nullptr;
    try {
        auto started = std::make_unique<Thread>();
        if (suspended) started->gate = std::make_shared<Gate>();
        started->thread = std::thread([gate = started->gate, routine, argument] {
            if (gate != nullptr) gate->Pass();
            routine(argument);
        });
        return started.release();
    } catch (const std::exception&) {
        // std::system_error when the system has no thread to give,
        // std::bad_alloc when there is no memory for the records.
        return nullptr;
    }
}

std::uint32_t SuspendThread(Thread*) { return kSuspendFailed; }

std::uint32_t ResumeThread(Thread* thread) {
    if (thread == nullptr) return kSuspendFailed;
    Gate* gate = thread->gate.get();
    if (gate == nullptr) return 0;
    {
        std::lock_guard<std::mutex> lock(gate->lock);
        if (!gate->held) return 0;
        gate->held = false;
    }
    gate->opened.notify_one();
    return 1;
}

void JoinThread(Thread* thread) {
    if (thread == nullptr) return;
    if (thread->thread.joinable()) thread->thread.join();
    delete thread;
}

void ReleaseThread(Thread* thread) {
    if (thread == nullptr) return;
    if (thread->thread.joinable()) thread->thread.detach();
    delete thread;
}

struct Semaphore {
    std::mutex lock;
    std::condition_variable raised;
    std::int32_t count = 0;
    std::int32_t maximum = 0;
};

Semaphore* CreateSemaphore(std::int32_t maximum, const char* /*name*/) {
    if (maximum <= 0) return nullptr;
    auto* semaphore = new (std::nothrow) Semaphore;
    if (semaphore != nullptr) semaphore->maximum = maximum;
    return semaphore;
}

void CloseSemaphore(Semaphore* semaphore) { delete semaphore; }

bool ReleaseSemaphore(Semaphore* semaphore) {
    if (semaphore == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(semaphore->lock);
        if (semaphore->count == semaphore->maximum) return false;
        ++semaphore->count;
    }
    semaphore->raised.notify_one();
    return true;
}

std::uint32_t WaitSemaphore(Semaphore* semaphore, std::uint32_t milliseconds) {
    if (semaphore == nullptr) return kWaitFailed;
    std::unique_lock<std::mutex> lock(semaphore->lock);
    const auto raised = [semaphore] { return semaphore->count > 0; };
    if (milliseconds == kInfinite) {
        semaphore->raised.wait(lock, raised);
    } else if (!semaphore->raised.wait_for(lock, std::chrono::milliseconds(milliseconds), raised)) {
        return kWaitTimeout;
    }
    --semaphore->count;
    return kWaitObject0;
}

}  // namespace platform
