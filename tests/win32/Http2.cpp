// An HTTPS transfer through kivHttp.dll (Schannel) to a local nginx that
// offers HTTP/2 (tests/win32/run-h2.sh starts it), by a blocking call and
// by a queued one. nginx answers /protocol with the protocol it served the
// request over ($server_protocol), in the body and in the header
// X-Protocol: "HTTP/2.0" when libcurl and the server agreed on h2 by ALPN.
//
// libcurl offers h2 by ALPN on Windows 8.1 and later, in our MinGW build
// and under Wine too (scripts/win32/patches/curl-schannel-alpn.patch;
// SchannelAlpn.cpp shows Wine's Schannel agreeing on h2; run-h2.sh makes
// this program a Windows 10 one). Both transfers must be HTTP/2.0.
//
//   kivhttp_h2.exe URL     exit 0: both transfers got 200 over HTTP/2.0
//                          exit 3: both got 200, over another protocol
//                          exit 1: anything else
#include <windows.h>

#include <cstdio>
#include <string>

#include "kivHttp.h"

namespace {

struct Result {
    int code = 0;
    std::string body;
    std::string header;
};

Result Read(kivHttpResponse* response) {
    Result r;
    r.code = kivGetHttpCode(response);
    if (const char* body = kivGetHttpBody(response)) r.body.assign(body, kivGetHttpBodyLen(response));
    if (const char* value = kivGetHttpHeader(response, "X-Protocol")) r.header = value;
    kivFreeHttp(response);
    return r;
}

Result queued;
bool done = false;

void KIV_CALL OnDone(kivHttpResponse* response, int) {
    queued = Read(response);
    done = true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kivhttp_h2.exe URL\n");
        return 2;
    }
    const char* url = argv[1];
    const std::string expected = "HTTP/2.0";
    const Result blocking = Read(kivSyncGet(url));
    std::printf("blocking: status %d, protocol (body) '%s', X-Protocol '%s'\n", blocking.code,
                blocking.body.c_str(), blocking.header.c_str());

    kivHttpStartup();
    if (kivAsyncGet(url, OnDone, 0) != 0) {
        const ULONGLONG deadline = GetTickCount64() + 60000;
        MSG msg;
        while (!done && GetTickCount64() < deadline) {
            if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                DispatchMessageW(&msg);
            } else {
                MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
            }
        }
    }
    kivHttpCleanup();
    std::printf("queued:   status %d, protocol (body) '%s', X-Protocol '%s'%s\n", queued.code,
                queued.body.c_str(), queued.header.c_str(), done ? "" : " (no callback in 60 s)");

    if (blocking.code != 200 || queued.code != 200) return 1;
    const bool asExpected = blocking.body == expected && queued.body == expected &&
                            blocking.header == expected && queued.header == expected;
    std::printf("%s both transfers over %s\n", asExpected ? "ok  " : "FAIL", expected.c_str());
    return asExpected ? 0 : 3;
}
