// A host may unload the library right after cleaning up, while a name
// lookup that was given up on still runs on a thread of libcurl's. That
// thread must find libcurl's code still mapped when the lookup ends.
//
// The library is loaded with dlopen, a download and a queued GET are left
// hanging in their lookups (inside tests/linux/in-silent-dns-namespace.sh,
// whose resolver gives up after KIV_TEST_SILENT_DNS seconds, 2 in CTest),
// cancelled, cleaned up, and the library closed at once. The process then
// lives on until every thread the library's transfers left has ended: had
// their code been unmapped, the process would have crashed on the way.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "kivHttp.h"
#include "kivtest/ApiHelpers.h"
#include "kivtest/TempDir.h"
#include "kivtest/Threads.h"

namespace {

int QueriesReceived() {
    std::ifstream log(std::getenv("KIV_TEST_SILENT_DNS_LOG"));
    int lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
}


template <typename Function>
Function Symbol(void* library, const char* name) {
    return reinterpret_cast<Function>(::dlsym(library, name));
}

TEST(UnloadAfterHungLookup, ClosingTheLibraryLeavesTheAbandonedLookupsCodeToEndIn) {
    const char* seconds = std::getenv("KIV_TEST_SILENT_DNS");
    if (seconds == nullptr || std::getenv("KIV_TEST_SILENT_DNS_LOG") == nullptr) {
        GTEST_SKIP() << "no silent name server: run through ctest "
                        "(tests/linux/in-silent-dns-namespace.sh, as root)";
    }
    const int resolverMs = std::atoi(seconds) * 1000;
    // A sanitizer's runtime starts a thread of its own with the first thread
    // a program creates: let that happen before counting.
    std::thread([] {}).join();
    const int threadsBefore = kivtest::LiveThreadCount();
    ASSERT_GT(threadsBefore, 0);

    void* library = ::dlopen(KIV_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const auto startup = Symbol<void (*)()>(library, "kivHttpStartup");
    const auto cleanup = Symbol<void (*)()>(library, "kivHttpCleanup");
    const auto asyncGet = Symbol<int (*)(const char*, HttpCallback, int)>(library, "kivAsyncGet");
    const auto cancel = Symbol<void (*)(int)>(library, "kivAsyncCancel");
    const auto download =
        Symbol<int (*)(const char*, const char*, HttpCallback, int)>(library, "kivAsyncDownload");
    const auto cancelDownload = Symbol<void (*)(int)>(library, "kivAsyncCancelDownload");
    ASSERT_TRUE(startup && cleanup && asyncGet && cancel && download && cancelDownload);

    kivtest::TempDir dir;
    startup();
    const int before = QueriesReceived();
    const int get = asyncGet("http://get.unload.kivhttp-test.example/", nullptr, 0);
    const int file = download("http://download.unload.kivhttp-test.example/",
                              dir.Path("file").c_str(), nullptr, 0);
    ASSERT_NE(get, 0);
    ASSERT_NE(file, 0);
    // Both lookups under way: each sends at least one query.
    ASSERT_TRUE(kivtest::SleepUntil([&] { return QueriesReceived() >= before + 2; }, 20000));

    kivtest::Stopwatch stopping;
    cancelDownload(file);
    cancel(get);
    cleanup();
    EXPECT_LT(stopping.Milliseconds(), resolverMs / 2) << "clean-up waited for the lookups";
    ASSERT_EQ(::dlclose(library), 0) << ::dlerror();

    // The abandoned lookups end once the resolver gives up; their threads
    // then return through libcurl's code and exit.
    EXPECT_TRUE(kivtest::SleepUntil([&] { return kivtest::LiveThreadCount() <= threadsBefore; },
                                    resolverMs + 20000))
        << kivtest::LiveThreadCount() << " threads left, " << threadsBefore << " before";
}

}  // namespace
