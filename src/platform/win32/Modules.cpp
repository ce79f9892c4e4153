#include "platform/win32/Natives.h"

namespace platform {

bool PinModuleOf(const void* address) {
    // A pinned module stays loaded until the process ends, whatever
    // FreeLibrary calls follow; the handle needs no closing.
    HMODULE module = nullptr;
    return GetModuleHandleExW(
               GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
               static_cast<LPCWSTR>(address), &module) != 0;
}

}  // namespace platform
