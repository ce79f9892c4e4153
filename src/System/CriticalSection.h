#pragma once

#include "platform/Platform.h"

namespace System {

// A recursive lock: a thread that holds it may enter again and leaves once
// per enter. Taken with explicit Enter/Leave pairs inside one operation.
class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() { lock.Enter(); }
    void Leave() { lock.Leave(); }

private:
    platform::RecursiveLock lock;
};

// Holds a CriticalSection for one scope, so that no way out of it (an early
// return, an exception from code it calls) leaves the lock held.
class ScopedLock {
public:
    explicit ScopedLock(CriticalSection& held) : lock(held) { lock.Enter(); }
    ~ScopedLock() { lock.Leave(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    CriticalSection& lock;
};

}  // namespace System
