/* A Windows host with no C runtime at all, built from an unpacked bundle:
 * with MinGW against libkivHttp.dll.a and libkernel32.a, or the Visual C++
 * way (clang, lld-link) against kivHttp.lib and a kernel32.lib made like it. */
#include "kivHttp.h"

/* Exercises the kivHttp API with nothing but three kernel32 functions declared by hand. Say writes
   to standard output through WriteFile, Check prints an ok or FAIL line and counts failures, and
   start runs the checks in order: null inputs first, a queued request before start-up, then
   start-up, a refused download, two cancels and cleanup. */
typedef void* Handle;
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) Handle __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(Handle file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);

static void Say(const char* text) {
    /* The length is counted by hand because no C runtime is linked to supply strlen. */
    unsigned long length = 0, written = 0;
    while (text[length] != '\0') ++length;
    /* (unsigned long)-11 is STD_OUTPUT_HANDLE; the write's result is not checked. */
    WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

static int failures;

static void Check(int ok, const char* what) {
    Say(ok ? "ok   " : "FAIL ");
    Say(what);
    Say("\r\n");
    if (!ok) ++failures;
}

/* A callback that should never run: if it does, it frees the response and counts one failure. */
static void KIV_CALL Never(kivHttpResponse* response, int userData) {
    (void)userData;
    kivFreeHttp(response);
    ++failures;
}

void __cdecl start(void) {
    Check(KIV_HTTP_VERSION == KIV_HTTP_VERSION_MAJOR * 10000 + KIV_HTTP_VERSION_MINOR * 100 +
                                  KIV_HTTP_VERSION_PATCH,
          "kivHttp " KIV_HTTP_VERSION_STRING ": version macros");
    Check(kivGetHttpCode(0) == 0 && kivGetHttpBody(0) == 0 && kivGetHttpBodyLen(0) == 0 &&
              kivGetHttpHeader(0, "Server") == 0,
          "response accessors on null");
    kivFreeHttp(0);
    Check(kivSyncGet(0) == 0 && kivSyncPost(0, 0, 0) == 0 && kivSyncDownload(0, 0) == 0,
          "blocking calls refuse a null URL");
    Check(kivSyncPostFile() == 0 && kivAsyncPostFile() == 0, "placeholders return 0");
    /* Before kivHttpStartup a 0 is expected, so nothing is queued. */
    Check(kivAsyncGet("http://127.0.0.1:1/", Never, 1) == 0, "nothing queued before start-up");
    kivHttpStartup();
    Check(kivAsyncDownload(0, 0, Never, 2) == 0, "a download without a URL is refused");
    /* No result is checked for these two cancels. */
    kivAsyncCancel(12345);
    kivAsyncCancelDownload(12345);
    kivHttpCleanup();
    Say(failures == 0 ? "consumer: all checks passed\r\n" : "consumer: FAILED\r\n");
    /* The process ends here with 0 only if every check passed. */
    ExitProcess(failures == 0 ? 0 : 1);
}
