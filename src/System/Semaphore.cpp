/*
 * Wraps one platform semaphore handle. Create refuses to replace a live handle, Close nulls it so
 * that closing twice returns false, and Wait and Release pass straight through to the platform.
 */
#include "System/Semaphore.h"

namespace System {

bool Semaphore::Create(const char* name) {
    if (semaphore != nullptr) return false;
    semaphore = platform::CreateSemaphore(kMaximumCount, name);
    return semaphore != nullptr;
}

bool Semaphore::Close() {
    if (semaphore == nullptr) return false;
    platform::CloseSemaphore(semaphore);
    semaphore = nullptr;
    return true;
}

std::uint32_t Semaphore::Wait(std::uint32_t milliseconds) {
    return platform::WaitSemaphore(semaphore, milliseconds);
}

bool Semaphore::Release() { return platform::ReleaseSemaphore(semaphore); }

}  // namespace System
