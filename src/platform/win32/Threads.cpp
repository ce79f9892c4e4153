/*
 * Maps the seam's threads onto C runtime threads; a Thread* is the handle _beginthreadex returns,
 * cast back by Native. JoinThread (after waiting) and ReleaseThread (at once) both close that
 * handle, so only one of them may be called per thread.
 */
#include <process.h>

#include "platform/win32/Natives.h"

namespace platform {

namespace {
HANDLE Native(Thread* thread) { return reinterpret_cast<HANDLE>(thread); }
}  // namespace

// The runtime's thread start, not CreateThread: it sets up the C runtime's
// per-thread state for the routine.
Thread* StartThread(ThreadRoutine routine, void* argument, bool suspended) {
    if (routine == nullptr) return nullptr;
    unsigned id = 0;
    // _beginthreadex returns 0 on failure, which becomes a null Thread*; the id is not kept.
    const std::uintptr_t thread =
        ::_beginthreadex(nullptr, 0, routine, argument, suspended ? CREATE_SUSPENDED : 0, &id);
    return reinterpret_cast<Thread*>(thread);
}

// Returns the previous suspend count, or kSuspendFailed (the Win32 failure value) for a null
// thread or a failed call.
std::uint32_t SuspendThread(Thread* thread) {
    return thread != nullptr ? ::SuspendThread(Native(thread)) : kSuspendFailed;
}

std::uint32_t ResumeThread(Thread* thread) {
    return thread != nullptr ? ::ResumeThread(Native(thread)) : kSuspendFailed;
}

void JoinThread(Thread* thread) {
    if (thread == nullptr) return;
    ::WaitForSingleObject(Native(thread), INFINITE);
    ::CloseHandle(Native(thread));
}

void ReleaseThread(Thread* thread) {
    if (thread != nullptr) ::CloseHandle(Native(thread));
}

ThreadId CurrentThreadId() { return ::GetCurrentThreadId(); }

}  // namespace platform
