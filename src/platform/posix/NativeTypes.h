#pragma once

#include <mutex>

#include "kivMsgLoop.h"

#define KIV_PLATFORM_STDCALL

namespace platform {

class RecursiveLock {
public:
    void Enter() { mutex.lock(); }
    void Leave() { mutex.unlock(); }

private:
    std::recursive_mutex mutex;
};

using Message = kmsgMessage;

}  // namespace platform
