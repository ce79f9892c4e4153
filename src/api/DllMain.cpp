// Windows entry point: loading and unloading the library start and stop
// nothing; kivHttpStartup and kivHttpCleanup do that work.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
