#pragma once

#include <cstdint>
#include <mutex>

#define KIV_PLATFORM_STDCALL

namespace platform {

class RecursiveLock {
public:
    void Enter() { mutex.lock(); }
    void Leave() { mutex.unlock(); }

private:
    std::recursive_mutex mutex;
};

// A kmsgMessage, spelled out here so that the public kivMsgLoop.h stays
// inside the back-end, as <windows.h> does on Windows: the library's code
// sees the seam, not the host's interface. Messages.cpp checks the two
// against each other.
struct Message {
    void* hwnd;
    std::uint32_t message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

}  // namespace platform
