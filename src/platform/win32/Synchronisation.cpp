/*
 * Maps the seam's semaphores and recursive lock onto Win32. A Semaphore* is the kernel handle
 * itself, cast back by Native, and a RecursiveLock's storage is the critical section itself.
 */
#include "platform/win32/Natives.h"

namespace platform {

namespace {
HANDLE Native(Semaphore* semaphore) { return reinterpret_cast<HANDLE>(semaphore); }
}  // namespace

// The count starts at zero, so a wait blocks until the first release. A null name makes an unnamed
// semaphore, and a failed creation returns null.
Semaphore* CreateSemaphore(std::int32_t maximum, const char* name) {
    return reinterpret_cast<Semaphore*>(::CreateSemaphoreA(nullptr, 0, maximum, name));
}

void CloseSemaphore(Semaphore* semaphore) {
    if (semaphore != nullptr) ::CloseHandle(Native(semaphore));
}

bool ReleaseSemaphore(Semaphore* semaphore) {
    return semaphore != nullptr && ::ReleaseSemaphore(Native(semaphore), 1, nullptr) != FALSE;
}

// Returns the raw Win32 wait result, which matches kWaitObject0, kWaitTimeout or kWaitFailed; a
// null semaphore reads as a failed wait.
std::uint32_t WaitSemaphore(Semaphore* semaphore, std::uint32_t milliseconds) {
    return semaphore != nullptr ? ::WaitForSingleObject(Native(semaphore), milliseconds)
                                : kWaitFailed;
}

// Critical sections are recursive by nature.
RecursiveLock::RecursiveLock() { ::InitializeCriticalSection(win32::Native(this)); }
RecursiveLock::~RecursiveLock() { ::DeleteCriticalSection(win32::Native(this)); }
void RecursiveLock::Enter() { ::EnterCriticalSection(win32::Native(this)); }
void RecursiveLock::Leave() { ::LeaveCriticalSection(win32::Native(this)); }

}  // namespace platform
