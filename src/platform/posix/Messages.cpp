// Thread messages and hooks live in libkivMsgLoop, which the host shares with
// the library, as both share user32 on Windows.
#include <errno.h>

#include <cstddef>

#include "kivMsgLoop.h"
#include "platform/Platform.h"

namespace platform {

// The hook hands the library a kmsgMessage as a Message (NativeTypes.h).
static_assert(sizeof(Message) == sizeof(kmsgMessage));
static_assert(offsetof(Message, hwnd) == offsetof(kmsgMessage, hwnd));
static_assert(offsetof(Message, message) == offsetof(kmsgMessage, message));
static_assert(offsetof(Message, wParam) == offsetof(kmsgMessage, wParam));
static_assert(offsetof(Message, lParam) == offsetof(kmsgMessage, lParam));

ThreadId CurrentThreadId() { return kmsgCurrentThreadId(); }

HookHandle SetGetMessageHook(HookProcedure procedure, ThreadId thread) {
    return kmsgSetMessageHook(procedure, thread);
}

std::intptr_t CallNextHook(HookHandle hook, int code, std::uintptr_t wParam, std::intptr_t lParam) {
    return kmsgCallNextHook(hook, code, wParam, lParam);
}

bool Unhook(HookHandle hook) { return kmsgUnhook(hook) != 0; }

PostResult PostToThread(ThreadId thread, std::uint32_t message, std::uintptr_t wParam,
                        std::intptr_t lParam) {
    if (kmsgPostThreadMessage(thread, message, wParam, lParam) != 0) return PostResult::Posted;
    // ESRCH: no queue. EAGAIN (full) and ENOMEM (no memory to grow) may
    // pass later.
    return errno == ESRCH ? PostResult::NoQueue : PostResult::QueueFull;
}

}  // namespace platform
