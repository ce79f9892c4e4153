// Whether the test program runs under Wine rather than Windows, for the
// few things Wine does its own way (its Schannel checks no certificate;
// it runs threads of its own beside the program's): the interface of
// testing/kivtest/Wine.h. Wine's ntdll exports wine_get_version, which
// Windows' does not.
#ifndef KIVTEST_WINE_H
#define KIVTEST_WINE_H

#include <windows.h>

namespace kivtest {

inline bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kivtest

#endif
