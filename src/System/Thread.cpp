#include "System/Thread.h"

namespace System {
namespace Thread {

Thread::~Thread() { platform::ReleaseThread(thread); }

unsigned KIV_PLATFORM_STDCALL Thread::ThreadProc(void* argument) {
    Thread* self = static_cast<Thread*>(argument);
    if (self->stopRequested.load()) return 0;
    try {
        return self->Run();
    } catch (...) {
        // Nothing may escape a thread routine; the owner finds the thread
        // ended and treats it like any other.
        return 0;
    }
}

bool Thread::Start(bool startSuspended) {
    if (thread != nullptr) return false;
    stopRequested.store(false);
    thread = platform::StartThread(&ThreadProc, this, startSuspended);
    suspended = thread != nullptr && startSuspended;
    return thread != nullptr;
}

bool Thread::Suspend() {
    if (thread == nullptr || platform::SuspendThread(thread) == platform::kSuspendFailed) {
        return false;
    }
    suspended = true;
    return true;
}

std::uint32_t Thread::ResumeOnce() {
    if (thread == nullptr) return platform::kSuspendFailed;
    const std::uint32_t previous = platform::ResumeThread(thread);
    // 1: it runs now. 0: someone else resumed it already.
    if (previous == 0 || previous == 1) suspended = false;
    return previous;
}

bool Thread::Resume() { return ResumeOnce() != platform::kSuspendFailed; }

bool Thread::Wait() {
    if (thread == nullptr) return false;
    // A resume that fails will not start succeeding: looping on would spin.
    while (suspended && ResumeOnce() != platform::kSuspendFailed) {
    }
    platform::JoinThread(thread);
    thread = nullptr;
    return true;
}

}  // namespace Thread
}  // namespace System
