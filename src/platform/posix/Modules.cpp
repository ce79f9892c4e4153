#include <dlfcn.h>

#include "platform/Platform.h"

namespace platform {

bool PinModuleOf(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return false;
    // RTLD_NOLOAD finds the object already mapped, loading nothing new;
    // RTLD_NODELETE then stays on it for good, so the reference taken here
    // can be dropped at once.
    void* module = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    if (module == nullptr) return false;
    ::dlclose(module);
    return true;
}

}  // namespace platform
