/*
 * Tests the queued data service end to end against a local test server: ids and their wrap past
 * zero, order and thread of hand-back, cancelling in each state, POST bodies copied at the call,
 * callbacks that queue again, and a shutdown that performs without calling back. Each callback is
 * recorded into a global vector on the test's own thread, which the fixture makes the start-up
 * thread and pumps. A test waits for that vector to reach a size, then often pumps a little longer
 * to show that no extra callback follows.
 */
#include "Http/Data/DataService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Http/Base/Transfer/CurlSession.h"
#include "kivtest/Urls.h"
#include "kivtest/Wait.h"
#include "kivtest/kivtest.h"

namespace {

using Http::RequestId;

using Http::Base::HttpResponse;
using Http::Data::DataService;

// One callback as the test saw it: the tag it was queued with, the status (-1 for a null
// response), a copy of the body, and the thread it ran on.
struct Completion {
    int userData;
    int code;
    std::string body;
    std::uint32_t thread;
};

// Cleared in SetUp, so each test counts only its own callbacks.
std::vector<Completion> completions;

// Copies all it needs before deleting the response, which the callback owns; a null body becomes
// an empty string, so failed transfers compare equal to "".
void Record(HttpResponse* response, int userData) {
    completions.push_back({userData, response ? response->Code() : -1,
                           response && response->Body()
                               ? std::string(response->Body(), response->BodyLength())
                               : std::string(),
                           kivtest::CurrentThreadId()});
    delete response;
}

// What a host callback with `userData` would get.
Http::Base::Completion Recorded(int userData) {
    // The tag is captured by value, so each queued request carries its own to Record.
    return [userData](HttpResponse* response) { Record(response, userData); };
}

// A service on the test's thread, which is thus the start-up thread; the
// test pumps that thread's queue to receive completions.
class DataServiceTest : public testing::Test {
protected:
    // libcurl's global start-up comes before the service, whose constructor already makes an easy
    // handle.
    void SetUp() override {
        completions.clear();
        Http::Base::CurlGlobalStartup();
        service = new DataService;
        ASSERT_TRUE(service->Launch());
    }

    // Shutdown comes before libcurl's global clean-up because it frees the service's handles; the
    // last pump drains messages for requests that were never handed back.
    void TearDown() override {
        service->Shutdown();
        Http::Base::AsyncServiceBase::Retire(service);
        Http::Base::CurlGlobalCleanup();
        kivtest::PumpFor(10);  // drop stale completion messages
    }

    // Pumping the thread's queue is what delivers callbacks; false if fewer than count arrive in
    // time.
    bool WaitForCompletions(std::size_t count, int timeoutMs = 10000) {
        return kivtest::PumpUntil([&] { return completions.size() >= count; }, timeoutMs);
    }

    kivtest::TestServer server;
    DataService* service = nullptr;
};

// Ids start at 1; from INT_MAX the counter steps to INT_MIN instead of overflowing, and from -1
// the next id, 0, is skipped to 1, free again once the earlier 1 has been handed back.
TEST_F(DataServiceTest, IdsCountFromOneWrapThroughNegativesAndSkipZero) {
    EXPECT_EQ(service->Get(server.Url("/text").c_str(), Recorded(1)), 1);
    EXPECT_EQ(service->Get(server.Url("/text").c_str(), Recorded(2)), 2);
    EXPECT_EQ(service->Get(server.Url("/text").c_str(), Recorded(3)), 3);
    service->SetIdCounterForTesting(INT_MAX);
    EXPECT_EQ(service->Get(server.Url("/text").c_str(), Recorded(4)), INT_MIN);
    ASSERT_TRUE(WaitForCompletions(4));  // none of those ids is live any more
    service->SetIdCounterForTesting(-1);
    EXPECT_EQ(service->Get(server.Url("/text").c_str(), nullptr), 1);
}

// The slow first request keeps ids 1 and 2 live, so a counter reset to -1 skips both and hands out
// 3.
TEST_F(DataServiceTest, IdsStillInUseAreSkippedAfterAWrap) {
    const RequestId held = service->Get(server.Url("/slow?ms=300&chunks=1").c_str(), Recorded(1));
    const RequestId queued = service->Get(server.Url("/text").c_str(), Recorded(2));
    ASSERT_EQ(held, 1);
    ASSERT_EQ(queued, 2);
    service->SetIdCounterForTesting(-1);  // the next ids would be 1 and 2 again
    const RequestId third = service->Get(server.Url("/text").c_str(), Recorded(3));
    EXPECT_EQ(third, 3);
    // Cancelling id 3 must leave 1 and 2 alone, which only holds if the wrapped counter did not
    // reuse them.
    service->Cancel(third);  // cancels that request only
    ASSERT_TRUE(WaitForCompletions(2));
    kivtest::PumpFor(100);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].userData, 1);
    EXPECT_EQ(completions[1].userData, 2);
}

TEST_F(DataServiceTest, CompletionsArriveOnTheStartupThreadInQueueOrder) {
    // Seven requests queued behind a slow one: the semaphore tops out at
    // five, yet all are performed and handed back in order.
    service->Get(server.Url("/slow?ms=300&chunks=1").c_str(), Recorded(0));
    // Waiting for the server to see the slow request puts the worker inside that transfer before
    // the seven are queued, so they pile up pending behind it.
    kivtest::PumpUntil([&] { return server.Hits("/slow") == 1; }, 5000);
    for (int i = 1; i <= 7; ++i) service->Get(server.Url("/text").c_str(), Recorded(i));

    ASSERT_TRUE(WaitForCompletions(8));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(completions[i].userData, i);
        EXPECT_EQ(completions[i].code, 200);
        EXPECT_EQ(completions[i].thread, kivtest::CurrentThreadId());
    }
    EXPECT_EQ(completions[1].body, "hello, kivHttp");
}

TEST_F(DataServiceTest, CancelWhilePendingSendsNothingAndCallsNobody) {
    // The slow request holds the worker, so the /text request is still pending when cancelled and
    // is deleted before a byte is sent; zero hits on /text shows it.
    service->Get(server.Url("/slow?ms=200&chunks=1").c_str(), Recorded(1));
    const RequestId doomed = service->Get(server.Url("/text").c_str(), Recorded(2));
    service->Cancel(doomed);
    service->Get(server.Url("/binary").c_str(), Recorded(3));

    ASSERT_TRUE(WaitForCompletions(2));
    kivtest::PumpFor(100);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].userData, 1);
    EXPECT_EQ(completions[1].userData, 3);
    EXPECT_EQ(server.Hits("/text"), 0);
}

TEST_F(DataServiceTest, CancelWhileRunningStopsTheTransferAtOnce) {
    // Fifty chunks 200 ms apart: ten seconds if nobody stops it.
    const RequestId running = service->Get(server.Url("/slow?ms=200&chunks=50").c_str(), Recorded(1));
    // The hit and the extra 100 ms give the worker time to be inside the transfer, so Cancel takes
    // the running path and interrupts its wait.
    ASSERT_TRUE(kivtest::PumpUntil([&] { return server.Hits("/slow") == 1; }, 5000));
    kivtest::PumpFor(100);
    service->Cancel(running);
    service->Get(server.Url("/text").c_str(), Recorded(2));

    // The request behind it completes long before the slow body would end.
    ASSERT_TRUE(WaitForCompletions(1, 4000));
    EXPECT_EQ(completions[0].userData, 2);
    kivtest::PumpFor(100);
    // Only request 2 calls back: the worker deletes the cancelled one without a callback.
    EXPECT_EQ(completions.size(), 1u);
}

TEST_F(DataServiceTest, CancelOfCompletedRequestBeforeHandBackDropsIt) {
    const RequestId done = service->Get(server.Url("/text").c_str(), Recorded(1));
    // Wait for its completion message without retrieving it, so that the
    // request stays completed but not handed back.
    ASSERT_TRUE(kivtest::SleepUntil([] { return kivtest::MessageWaiting(); }, 10000));
    // Found among the done requests, it is taken out of the book, so when the waiting message is
    // pumped nothing of it is called back.
    service->Cancel(done);
    service->Get(server.Url("/binary").c_str(), Recorded(2));

    ASSERT_TRUE(WaitForCompletions(1));
    kivtest::PumpFor(100);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].userData, 2);
}

TEST_F(DataServiceTest, CancelOfUnknownAndZeroIdsIsHarmless) {
    // An unknown id, and 0, which no request is given, find nothing in the book and return at
    // once.
    service->Cancel(12345);
    service->Cancel(0);
    service->Get(server.Url("/text").c_str(), Recorded(1));
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_EQ(completions[0].code, 200);
}

TEST_F(DataServiceTest, CancelTwiceStopsOnceAndLeavesLaterRequestsAlone) {
    const RequestId running = service->Get(server.Url("/slow?ms=200&chunks=50").c_str(), Recorded(1));
    ASSERT_TRUE(kivtest::PumpUntil([&] { return server.Hits("/slow") == 1; }, 5000));
    service->Cancel(running);
    // The second Cancel finds the request already cancelled or already gone and does nothing; the
    // later requests still complete in order.
    service->Cancel(running);
    service->Get(server.Url("/text").c_str(), Recorded(2));
    service->Get(server.Url("/binary").c_str(), Recorded(3));
    ASSERT_TRUE(WaitForCompletions(2, 4000));
    kivtest::PumpFor(100);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].userData, 2);
    EXPECT_EQ(completions[1].userData, 3);
}

TEST_F(DataServiceTest, PostSendsTheBytesAsTheyWereAtTheCall) {
    // The embedded NUL makes sizeof buffer 15, so sizeof buffer - 1 sends 14 bytes: 8 of
    // "original", the NUL, and 5 of "bytes".
    char buffer[] = "original\0bytes";
    service->Post(server.Url("/echo").c_str(), buffer, sizeof buffer - 1, Recorded(1));
    // Overwriting the buffer after the call shows that Post copied it: the echo still carries the
    // original bytes.
    std::memset(buffer, 'X', sizeof buffer);
    service->Post(server.Url("/echo").c_str(), buffer, 0, Recorded(2));
    // A zero length sends an empty body whether the pointer is null or not.
    service->Post(server.Url("/echo").c_str(), nullptr, 0, Recorded(3));

    ASSERT_TRUE(WaitForCompletions(3));
    // The echo answers with the method, the body length and the body, one per line; 22 is the 8
    // bytes of "POST\n14\n" plus the 14 body bytes.
    EXPECT_EQ(completions[0].body, std::string("POST\n14\noriginal\0bytes", 22));
    EXPECT_EQ(completions[1].body, "POST\n0\n");
    EXPECT_EQ(completions[2].body, "POST\n0\n");
}

TEST_F(DataServiceTest, NullCallbackStillPerformsTheTransfer) {
    service->Get(server.Url("/text").c_str(), nullptr);
    service->Get(server.Url("/binary").c_str(), Recorded(1));
    ASSERT_TRUE(WaitForCompletions(1));
    // The request with no callback is still fetched; only the one behind it calls back.
    EXPECT_EQ(server.Hits("/text"), 1);
    EXPECT_EQ(completions[0].userData, 1);
}

// Globals, because the callback is reached through a lambda that captures nothing.
DataService* reentrantService = nullptr;
std::string reentrantUrl;

// Runs on the start-up thread during dispatch, with the service's lock not held, so a Get, a
// Cancel and a Post from here must not deadlock.
void QueueMoreFromCallback(HttpResponse* response, int userData) {
    Record(response, userData);
    if (userData == 1) {
        const RequestId cancelled = reentrantService->Get(reentrantUrl.c_str(), Recorded(99));
        // Cancelled straight after queuing, so tag 99 never shows up among the completions.
        reentrantService->Cancel(cancelled);
        reentrantService->Post(reentrantUrl.c_str(), "x", 1, Recorded(2));
    }
}

TEST_F(DataServiceTest, CallbackMayQueueAndCancel) {
    reentrantService = service;
    reentrantUrl = server.Url("/echo");
    service->Get(server.Url("/text").c_str(),
                 [](HttpResponse* response) { QueueMoreFromCallback(response, 1); });
    ASSERT_TRUE(WaitForCompletions(2));
    kivtest::PumpFor(100);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[1].userData, 2);
    // The echo shows the Post from inside the callback went out with its one byte.
    EXPECT_EQ(completions[1].body, "POST\n1\nx");
}

TEST_F(DataServiceTest, ShutdownPerformsPendingRequestsWithoutCallbacks) {
    // Once the worker runs, it finishes everything queued before it stops.
    service->Get(server.Url("/text").c_str(), Recorded(0));
    ASSERT_TRUE(WaitForCompletions(1));
    completions.clear();
    // Queued while the worker already runs; Shutdown waits for the worker to drain them, so all
    // three reach the server before it returns, and each is dropped without a callback because
    // stopping is set.
    for (int i = 0; i < 3; ++i) service->Get(server.Url("/slow?ms=50&chunks=1").c_str(), Recorded(i));
    service->Shutdown();
    EXPECT_EQ(server.Hits("/slow"), 3);
    kivtest::PumpFor(100);
    EXPECT_TRUE(completions.empty());
}

TEST_F(DataServiceTest, ShutdownRightAfterLaunchStillPerformsWhatWasQueued) {
    // The worker may not have run a single instruction yet.
    service->Get(server.Url("/text").c_str(), Recorded(1));
    // Shutdown waits on the worker instead of stopping it, so even a worker that has not started
    // yet runs its loop and performs the queued request.
    service->Shutdown();
    EXPECT_EQ(server.Hits("/text"), 1);
    kivtest::PumpFor(50);
    EXPECT_TRUE(completions.empty());
}

TEST_F(DataServiceTest, FailedTransfersCallBackWithStatusZero) {
    // A refused connection, an unresolvable host and a null URL all fail inside libcurl; each
    // still calls back, with status 0 and an empty body, instead of being dropped.
    service->Get(kivtest::RefusedUrl().c_str(), Recorded(1));
    service->Get(kivtest::UnresolvableUrl(), Recorded(2));
    service->Get(nullptr, Recorded(3));
    ASSERT_TRUE(WaitForCompletions(3));
    for (const Completion& c : completions) {
        EXPECT_EQ(c.code, 0) << c.userData;
        EXPECT_EQ(c.body, "") << c.userData;
    }
}

}  // namespace
