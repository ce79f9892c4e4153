// A name lookup that hangs never holds the host's thread: cancelling a
// download, cleaning up after a cancel and the blocking calls' 15 s
// time-out all end without waiting for the resolver to give up.
//
// Run inside tests/linux/in-silent-dns-namespace.sh (as root): the only
// name server takes every query and never answers, and the resolver's own
// time-out (KIV_TEST_SILENT_DNS seconds, 30 in CTest) is longer than the
// library's 15 s, so a wait for the lookup is plain to see. Each test first
// waits until its lookup has reached that server (KIV_TEST_SILENT_DNS_LOG),
// so what it stops is a lookup under way. Run any other way, the tests
// skip. The same source runs under Wine (tests/win32), where Wine resolves
// through the machine's resolver and so through the same server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "kivHttp.h"
#include "kivtest/ApiHelpers.h"
#include "kivtest/MessagePump.h"
#include "kivtest/TempDir.h"
#include "kivtest/Threads.h"
#include "kivtest/Wine.h"

namespace {

using kivtest::Response;
using kivtest::Stopwatch;

constexpr double kLibraryTimeoutSeconds = 15;

// The log's path as this program opens it: under Wine, a path of the
// machine's is found on drive Z:.
std::string QueryLog() {
    const char* log = std::getenv("KIV_TEST_SILENT_DNS_LOG");
    if (log == nullptr) return std::string();
    const std::string path(log);
    return !path.empty() && path[0] == '/' && kivtest::UnderWine() ? "Z:" + path : path;
}

double ResolverSeconds() {
    const char* seconds = std::getenv("KIV_TEST_SILENT_DNS");
    return seconds == nullptr ? 0 : std::atof(seconds);
}

// The lookups the tests walk away from run on in threads of libcurl's until
// the resolver gives up on them, the last one about a resolver time-out
// after the last test began. The program must not end while one of them is
// inside glibc's resolver: the leak check at exit would race with the
// thread's own clean-up and report the buffer it is about to free. So the
// run ends by waiting for every such thread to end, which also shows that
// a lookup left behind does end on its own. Under Wine the count includes
// Wine's own threads, which come and go as they please, so there the run
// ends without waiting.
class LookupsLeftBehindEnd : public testing::Environment {
public:
    void SetUp() override {
        // ThreadSanitizer starts a thread of its own with the program's
        // first one; start one first, so that the count includes it.
        std::thread([] {}).join();
        threadsBefore = kivtest::LiveThreadCount();
    }
    void TearDown() override {
        if (ResolverSeconds() <= 0 || threadsBefore < 0 || kivtest::UnderWine()) return;
        const int waitMs = static_cast<int>((ResolverSeconds() + 30) * 1000);
        EXPECT_TRUE(kivtest::WaitForThreadCountAtMost(threadsBefore, waitMs))
            << kivtest::LiveThreadCount() - threadsBefore
            << " threads still running long after the resolver would have given up";
    }

private:
    int threadsBefore = -1;
};

const auto* const lookupsLeftBehindEnd =
    testing::AddGlobalTestEnvironment(new LookupsLeftBehindEnd);

int QueriesReceived() {
    std::ifstream log(QueryLog());
    int lines = 0;
    for (std::string line; std::getline(log, line);) ++lines;
    return lines;
}

// Shown in the log, for before-and-after comparisons.
double Timed(const char* what, const Stopwatch& watch) {
    const double seconds = watch.Seconds();
    std::printf("%s: %.3f s\n", what, seconds);
    std::fflush(stdout);
    testing::Test::RecordProperty(what, std::to_string(seconds));
    return seconds;
}

int callbacks = 0;
void KIV_CALL CountCallback(kivHttpResponse* response, int) {
    ++callbacks;
    kivFreeHttp(response);
}

class HungLookup : public testing::Test {
protected:
    void SetUp() override {
        if (ResolverSeconds() <= 0 || QueryLog().empty()) {
            GTEST_SKIP() << "no silent name server: run through ctest "
                            "(tests/linux/in-silent-dns-namespace.sh, as root)";
        }
        resolverSeconds = ResolverSeconds();
        callbacks = 0;
    }
    void TearDown() override { kivHttpCleanup(); }

    // A host name of its own for each test, so that nothing the resolver or
    // libcurl's DNS cache kept from another test is found.
    static std::string HungUrl() {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        return std::string("http://") + test->name() + ".hung.kivhttp-test.example/file";
    }

    // Waits until a query sent after `before` was counted has reached the
    // silent server: the lookup is under way and will not be answered.
    static bool LookupUnderWay(int before) {
        return kivtest::SleepUntil([&] { return QueriesReceived() > before; }, 20000);
    }

    // Well before the resolver would give up: a call that returns within it
    // did not wait for the lookup. Milliseconds in practice.
    double Prompt() const { return resolverSeconds / 3; }

    double resolverSeconds = 0;
};

TEST_F(HungLookup, CancellingADownloadDoesNotWaitForTheLookup) {
    kivHttpStartup();
    kivtest::TempDir dir;
    const int before = QueriesReceived();
    const int id = kivAsyncDownload(HungUrl().c_str(), dir.Path("file").c_str(), &CountCallback, 1);
    ASSERT_NE(id, 0);
    ASSERT_TRUE(LookupUnderWay(before));

    Stopwatch cancel;
    kivAsyncCancelDownload(id);
    EXPECT_LT(Timed("kivAsyncCancelDownload", cancel), Prompt())
        << "the cancel waited for the name lookup";
    Stopwatch cleanup;
    kivHttpCleanup();
    EXPECT_LT(Timed("kivHttpCleanup", cleanup), Prompt());
    EXPECT_EQ(callbacks, 0);
    EXPECT_FALSE(kivtest::FileExists(dir.Path("file")));
}

TEST_F(HungLookup, CleanupAfterCancellingTheRunningGetDoesNotWaitForTheLookup) {
    kivHttpStartup();
    const int before = QueriesReceived();
    const int id = kivAsyncGet(HungUrl().c_str(), &CountCallback, 1);
    ASSERT_NE(id, 0);
    ASSERT_TRUE(LookupUnderWay(before));

    kivAsyncCancel(id);
    Stopwatch cleanup;
    kivHttpCleanup();
    EXPECT_LT(Timed("kivHttpCleanup", cleanup), Prompt()) << "clean-up waited for the name lookup";
    EXPECT_EQ(callbacks, 0);
}

TEST_F(HungLookup, CleanupStopsADownloadInItsLookupWithoutWaiting) {
    kivHttpStartup();
    kivtest::TempDir dir;
    const int before = QueriesReceived();
    ASSERT_NE(kivAsyncDownload(HungUrl().c_str(), dir.Path("file").c_str(), &CountCallback, 1), 0);
    ASSERT_TRUE(LookupUnderWay(before));

    Stopwatch cleanup;
    kivHttpCleanup();
    EXPECT_LT(Timed("kivHttpCleanup", cleanup), Prompt()) << "clean-up waited for the name lookup";
    EXPECT_EQ(callbacks, 0);
}

// The 15 s time-out covers the lookup: the call ends at the library's
// time-out with status 0, not when the resolver gives up.
TEST_F(HungLookup, SyncGetTimeOutCoversTheLookup) {
    if (resolverSeconds < kLibraryTimeoutSeconds + 5) {
        GTEST_SKIP() << "the resolver's time-out (" << resolverSeconds
                     << " s) is too close to the library's to tell them apart";
    }
    kivHttpStartup();
    const int before = QueriesReceived();
    Stopwatch call;
    Response response(kivSyncGet(HungUrl().c_str()));
    const double took = Timed("kivSyncGet", call);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(kivGetHttpCode(response.get()), 0);
    EXPECT_GT(QueriesReceived(), before) << "the lookup never reached the name server";
    // Not an early failure: the lookup hung until the time-out ended it.
    EXPECT_GE(took, kLibraryTimeoutSeconds - 1);
    EXPECT_LT(took, (kLibraryTimeoutSeconds + resolverSeconds) / 2)
        << "the call waited for the name lookup rather than its own time-out";
}

// The same before start-up, where the call uses a handle of its own.
TEST_F(HungLookup, SyncGetTimeOutCoversTheLookupBeforeStartup) {
    if (resolverSeconds < kLibraryTimeoutSeconds + 5) {
        GTEST_SKIP() << "the resolver's time-out (" << resolverSeconds
                     << " s) is too close to the library's to tell them apart";
    }
    Stopwatch call;
    Response response(kivSyncGet(HungUrl().c_str()));
    const double took = Timed("kivSyncGet", call);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(kivGetHttpCode(response.get()), 0);
    EXPECT_GE(took, kLibraryTimeoutSeconds - 1);
    EXPECT_LT(took, (kLibraryTimeoutSeconds + resolverSeconds) / 2)
        << "the call waited for the name lookup rather than its own time-out";
}

}  // namespace
