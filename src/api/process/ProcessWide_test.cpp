// What the library does to the process it is loaded into, each seen from a
// host's side in a process of its own (signal handlers and libcurl's global
// state cannot be undone once touched): threads that cannot start, a host's
// own signal handlers and libcurl initialisation, a start-up thread that
// ends without cleaning up, the order of libcurl's clean-up.
//
// pthread_create, curl_global_init and curl_global_cleanup, and libcurl's
// handle constructors and destructors, are defined here and so interpose on
// the library's calls to them; they count the calls and the live handles,
// and can make thread starts fail, then pass on to the real ones.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <curl/curl.h>
#include <string>
#include <thread>
#include <vector>

#include "kivHttp.h"
#include "kivtest/ApiHelpers.h"
#include "kivtest/kivtest.h"

namespace {
std::atomic<int> threadStartsToFail{0};
std::atomic<int> globalInits{0};
std::atomic<int> globalCleanups{0};
// Easy, multi and share handles that the library made and has not yet
// cleaned up, and how many there were when libcurl's global clean-up last
// ran. libcurl makes handles of its own through the same calls, and
// releases them otherwise: only calls from the library count.
std::atomic<int> liveHandles{0};
std::atomic<int> liveAtGlobalCleanup{-1};

bool CalledByTheLibrary(const void* returnAddress) {
    Dl_info caller = {};
    return dladdr(returnAddress, &caller) != 0 && caller.dli_fname != nullptr &&
           std::strstr(caller.dli_fname, "libkivHttp") != nullptr;
}
#define KIV_COUNT_HANDLE(handle, delta)                                                \
    if ((handle) != nullptr && CalledByTheLibrary(__builtin_return_address(0))) { \
        liveHandles += (delta);                                                    \
    }

template <typename Function>
Function Next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
}  // namespace

// The build hides symbols by default; these must be seen by the library.
#define KIV_INTERPOSE __attribute__((visibility("default")))

extern "C" {

KIV_INTERPOSE int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                   void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = Next<Create>("pthread_create");
    for (int left = threadStartsToFail.load(); left > 0;) {
        if (threadStartsToFail.compare_exchange_weak(left, left - 1)) return EAGAIN;
    }
    return next(thread, attributes, routine, argument);
}

KIV_INTERPOSE CURLcode curl_global_init(long flags) {
    using Init = CURLcode (*)(long);
    static const Init next = Next<Init>("curl_global_init");
    ++globalInits;
    return next(flags);
}

KIV_INTERPOSE void curl_global_cleanup(void) {
    using Cleanup = void (*)(void);
    static const Cleanup next = Next<Cleanup>("curl_global_cleanup");
    ++globalCleanups;
    liveAtGlobalCleanup = liveHandles.load();
    next();
}

KIV_INTERPOSE CURL* curl_easy_init(void) {
    using Init = CURL* (*)(void);
    static const Init next = Next<Init>("curl_easy_init");
    CURL* handle = next();
    KIV_COUNT_HANDLE(handle, 1)
    return handle;
}

KIV_INTERPOSE void curl_easy_cleanup(CURL* handle) {
    using Cleanup = void (*)(CURL*);
    static const Cleanup next = Next<Cleanup>("curl_easy_cleanup");
    KIV_COUNT_HANDLE(handle, -1)
    next(handle);
}

KIV_INTERPOSE CURLM* curl_multi_init(void) {
    using Init = CURLM* (*)(void);
    static const Init next = Next<Init>("curl_multi_init");
    CURLM* handle = next();
    KIV_COUNT_HANDLE(handle, 1)
    return handle;
}

KIV_INTERPOSE CURLMcode curl_multi_cleanup(CURLM* handle) {
    using Cleanup = CURLMcode (*)(CURLM*);
    static const Cleanup next = Next<Cleanup>("curl_multi_cleanup");
    KIV_COUNT_HANDLE(handle, -1)
    return next(handle);
}

KIV_INTERPOSE CURLSH* curl_share_init(void) {
    using Init = CURLSH* (*)(void);
    static const Init next = Next<Init>("curl_share_init");
    CURLSH* handle = next();
    KIV_COUNT_HANDLE(handle, 1)
    return handle;
}

KIV_INTERPOSE CURLSHcode curl_share_cleanup(CURLSH* handle) {
    using Cleanup = CURLSHcode (*)(CURLSH*);
    static const Cleanup next = Next<Cleanup>("curl_share_cleanup");
    KIV_COUNT_HANDLE(handle, -1)
    return next(handle);
}

}  // extern "C"

namespace {

using kivtest::Response;

std::vector<int> completions;
void KIV_CALL Record(kivHttpResponse* response, int userData) {
    completions.push_back(userData);
    kivFreeHttp(response);
}

class ProcessWide : public testing::Test {
protected:
    void SetUp() override { completions.clear(); }
    void TearDown() override {
        threadStartsToFail = 0;
        kivHttpCleanup();
        kivtest::PumpFor(10);
    }

    kivtest::TestServer server;
    kivtest::TempDir dir;
};

TEST_F(ProcessWide, ADownloadWhoseThreadCannotStartIsNotStarted) {
    kivHttpStartup();
    const std::string path = dir.Path("never");
    threadStartsToFail = 1;
    EXPECT_EQ(kivAsyncDownload(server.Url("/text").c_str(), path.c_str(), &Record, 1), 0);
    EXPECT_EQ(threadStartsToFail.load(), 0);
    // The next one starts, and only it calls back.
    ASSERT_NE(kivAsyncDownload(server.Url("/text").c_str(), dir.Path("later").c_str(), &Record, 2), 0);
    ASSERT_TRUE(kivtest::PumpUntil([] { return !completions.empty(); }, 10000));
    kivtest::PumpFor(100);
    EXPECT_EQ(completions, std::vector<int>{2});
    EXPECT_FALSE(kivtest::FileExists(path));
    EXPECT_EQ(server.Hits("/text"), 1);
}

TEST_F(ProcessWide, NothingIsQueuedWhileTheWorkerCannotStart) {
    threadStartsToFail = 1000;
    kivHttpStartup();
    EXPECT_EQ(kivAsyncGet(server.Url("/text").c_str(), &Record, 1), 0);
    EXPECT_EQ(kivAsyncPost(server.Url("/echo").c_str(), "x", 1, &Record, 2), 0);
    // Once threads start again, so does the worker, and requests run.
    threadStartsToFail = 0;
    ASSERT_NE(kivAsyncGet(server.Url("/text").c_str(), &Record, 3), 0);
    ASSERT_TRUE(kivtest::PumpUntil([] { return !completions.empty(); }, 10000));
    kivtest::PumpFor(100);
    EXPECT_EQ(completions, std::vector<int>{3});
}

int hostSignalsSeen = 0;
void HostHandler(int) { ++hostSignalsSeen; }

TEST_F(ProcessWide, TheHostsSignalHandlersAreLeftAlone) {
    // Real-time signals a host might use for itself, all of them.
    std::vector<int> signals;
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signals.push_back(s);
    struct sigaction mine = {};
    mine.sa_handler = &HostHandler;
    sigemptyset(&mine.sa_mask);
    for (int s : signals) ASSERT_EQ(sigaction(s, &mine, nullptr), 0);

    kivHttpStartup();
    ASSERT_NE(kivAsyncGet(server.Url("/text").c_str(), &Record, 1), 0);
    ASSERT_NE(kivAsyncDownload(server.Url("/text").c_str(), dir.Path("f").c_str(), &Record, 2), 0);
    Response sync(kivSyncGet(server.Url("/text").c_str()));
    ASSERT_TRUE(kivtest::PumpUntil([] { return completions.size() == 2; }, 10000));
    kivHttpCleanup();

    for (int s : signals) {
        struct sigaction now = {};
        ASSERT_EQ(sigaction(s, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, &HostHandler) << "signal " << s;
    }
    hostSignalsSeen = 0;
    raise(SIGRTMIN + 3);
    raise(SIGRTMIN + 4);
    EXPECT_EQ(hostSignalsSeen, 2);
}

TEST_F(ProcessWide, LibcurlIsInitialisedOncePerStartupAndCleanedUpOnlyThen) {
    const int inits = globalInits, cleanups = globalCleanups;
    // A host that uses libcurl itself, and calls clean-up defensively.
    kivHttpCleanup();
    EXPECT_EQ(globalCleanups - cleanups, 0);

    kivHttpStartup();
    kivHttpStartup();  // already started: changes nothing
    EXPECT_EQ(globalInits - inits, 1);
    kivHttpCleanup();
    kivHttpCleanup();
    EXPECT_EQ(globalCleanups - cleanups, 1);
}

TEST_F(ProcessWide, ResultsForAnEndedStartupThreadWaitQuietlyForCleanup) {
    const int idle = kivtest::LiveThreadCount();
    std::thread startupThread([] { kivHttpStartup(); });  // ends without cleaning up
    startupThread.join();
    ASSERT_TRUE(kivtest::WaitForThreadCountAtMost(idle + 1, 10000));  // the worker

    // Nothing can be handed back: the downloads' threads end all the same
    // instead of trying again and again.
    for (int i = 0; i < 3; ++i) {
        const std::string path = dir.Path("f" + std::to_string(i));
        ASSERT_NE(kivAsyncDownload(server.Url("/text").c_str(), path.c_str(), &Record, i), 0);
    }
    ASSERT_NE(kivAsyncGet(server.Url("/binary").c_str(), &Record, 9), 0);
    EXPECT_TRUE(kivtest::WaitForThreadCountAtMost(idle + 1, 10000))
        << kivtest::LiveThreadCount() - idle - 1 << " download threads still running";
    ASSERT_TRUE(kivtest::SleepUntil([&] { return server.Hits("/binary") == 1; }, 10000));
    kivHttpCleanup();
    kivtest::PumpFor(50);
    EXPECT_TRUE(completions.empty());
}

// libcurl requires every handle to be cleaned up before its global
// clean-up, wherever the host cleans the library up: in its loop, or inside
// a callback of either service, which destroys that service only once the
// callback has returned.
enum class CleanupFrom { Loop, QueuedCallback, DownloadCallback };

class CleanupOrder : public ProcessWide, public testing::WithParamInterface<CleanupFrom> {};

CleanupFrom cleanupFrom = CleanupFrom::Loop;
bool cleanedUp = false;
void KIV_CALL CleanUpWhenAsked(kivHttpResponse* response, int userData) {
    kivFreeHttp(response);
    const bool download = userData == 2;
    if ((cleanupFrom == CleanupFrom::QueuedCallback && !download) ||
        (cleanupFrom == CleanupFrom::DownloadCallback && download)) {
        kivHttpCleanup();
        cleanedUp = true;
    }
    completions.push_back(userData);
}

TEST_P(CleanupOrder, EveryHandleIsReleasedBeforeLibcurlsGlobalCleanup) {
    cleanupFrom = GetParam();
    cleanedUp = false;
    kivHttpStartup();
    Response sync(kivSyncGet(server.Url("/text").c_str()));
    ASSERT_EQ(kivGetHttpCode(sync.get()), 200);
    ASSERT_NE(kivAsyncGet(server.Url("/text").c_str(), &CleanUpWhenAsked, 1), 0);
    ASSERT_NE(kivAsyncDownload(server.Url("/text").c_str(), dir.Path("f").c_str(),
                               &CleanUpWhenAsked, 2), 0);
    if (cleanupFrom == CleanupFrom::Loop) {
        ASSERT_TRUE(kivtest::PumpUntil([] { return completions.size() == 2; }, 10000));
        kivHttpCleanup();
    } else {
        ASSERT_TRUE(kivtest::PumpUntil([] { return cleanedUp; }, 10000));
    }
    kivtest::PumpFor(20);
    EXPECT_EQ(globalCleanups.load(), 1);
    EXPECT_EQ(liveAtGlobalCleanup.load(), 0);
    EXPECT_EQ(liveHandles.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(ProcessWide, CleanupOrder,
                         testing::Values(CleanupFrom::Loop, CleanupFrom::QueuedCallback,
                                         CleanupFrom::DownloadCallback),
                         [](const testing::TestParamInfo<CleanupFrom>& info) {
                             switch (info.param) {
                             case CleanupFrom::Loop: return std::string("FromTheLoop");
                             case CleanupFrom::QueuedCallback: return std::string("InsideAQueuedCallback");
                             case CleanupFrom::DownloadCallback: return std::string("InsideADownloadCallback");
                             }
                             return std::string();
                         });

}  // namespace
