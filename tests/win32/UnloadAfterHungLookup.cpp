// A host may FreeLibrary kivHttp.dll right after cleaning up, while a name
// lookup that was given up on still runs on a thread of libcurl's. That
// thread must find libcurl-4.dll still loaded when the lookup ends.
//
// kivHttp.dll is loaded with LoadLibraryW (nothing here links libcurl or
// kivHttp, so only the DLL's own imports load libcurl-4.dll), a download and
// a queued GET are left hanging in their lookups (run-hung-lookup.sh: a
// silent name server, the resolver giving up after a few seconds), then
// cancelled, cleaned up, and the DLL freed at once. kivHttp.dll must be
// gone and libcurl-4.dll pinned; the process then lives on until every
// thread the transfers left has ended, which it could not do had libcurl's
// code been unloaded under them.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kivHttp.h"
#include "kivtest/ApiHelpers.h"
#include "kivtest/TempDir.h"

namespace {

int QueriesReceived() {
    std::ifstream log(std::string("Z:") + std::getenv("KIV_TEST_SILENT_DNS_LOG"));
    int lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
}

int ThreadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

template <typename Function>
Function Symbol(HMODULE library, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

TEST(UnloadAfterHungLookup, FreeingTheDllLeavesTheAbandonedLookupsCodeToEndIn) {
    const char* seconds = std::getenv("KIV_TEST_SILENT_DNS");
    if (seconds == nullptr || std::getenv("KIV_TEST_SILENT_DNS_LOG") == nullptr) {
        GTEST_SKIP() << "no silent name server: run through ctest (tests/win32/run-hung-lookup.sh)";
    }
    const int resolverMs = std::atoi(seconds) * 1000;
    ASSERT_EQ(GetModuleHandleW(L"libcurl-4.dll"), nullptr) << "libcurl loaded before kivHttp.dll";
    const int threadsBefore = ThreadCount();
    ASSERT_GT(threadsBefore, 0);

    HMODULE library = LoadLibraryW(L"kivHttp.dll");
    ASSERT_NE(library, nullptr) << GetLastError();
    const auto startup = Symbol<void(KIV_CALL*)()>(library, "kivHttpStartup");
    const auto cleanup = Symbol<void(KIV_CALL*)()>(library, "kivHttpCleanup");
    const auto asyncGet = Symbol<int(KIV_CALL*)(const char*, HttpCallback, int)>(library, "kivAsyncGet");
    const auto cancel = Symbol<void(KIV_CALL*)(int)>(library, "kivAsyncCancel");
    const auto download = Symbol<int(KIV_CALL*)(const char*, const char*, HttpCallback, int)>(
        library, "kivAsyncDownload");
    const auto cancelDownload = Symbol<void(KIV_CALL*)(int)>(library, "kivAsyncCancelDownload");
    ASSERT_TRUE(startup && cleanup && asyncGet && cancel && download && cancelDownload);

    kivtest::TempDir dir;
    startup();
    const int before = QueriesReceived();
    const int get = asyncGet("http://get.unload.kivhttp-test.example/", nullptr, 0);
    const int file = download("http://download.unload.kivhttp-test.example/",
                              dir.Path("file").c_str(), nullptr, 0);
    ASSERT_NE(get, 0);
    ASSERT_NE(file, 0);
    ASSERT_TRUE(kivtest::SleepUntil([&] { return QueriesReceived() >= before + 2; }, 20000));

    kivtest::Stopwatch stopping;
    cancelDownload(file);
    cancel(get);
    cleanup();
    EXPECT_LT(stopping.Milliseconds(), resolverMs / 2) << "clean-up waited for the lookups";
    ASSERT_NE(FreeLibrary(library), 0);
    EXPECT_EQ(GetModuleHandleW(L"kivHttp.dll"), nullptr) << "kivHttp.dll is still loaded";
    EXPECT_NE(GetModuleHandleW(L"libcurl-4.dll"), nullptr) << "libcurl-4.dll was unloaded";

    EXPECT_TRUE(kivtest::SleepUntil([&] { return ThreadCount() <= threadsBefore; },
                                    resolverMs + 20000))
        << ThreadCount() << " threads left, " << threadsBefore << " before";
}

}  // namespace
