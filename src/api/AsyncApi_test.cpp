// The asynchronous side through the exported functions only, with the
// test's own thread as the start-up thread and its queue pumped by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "kivHttp.h"
#include "kivtest/ApiHelpers.h"
#include "kivtest/kivtest.h"

namespace {

// One callback's view of a response, copied before the response is freed, plus the id of the
// thread the callback ran on.
struct Completion {
    int userData;
    int code;
    int bodyLength;
    bool hasBody;
    std::uint32_t thread;
};

// Cleared in SetUp; the tests expect every callback to run on the thread that pumps.
std::vector<Completion> completions;

// Copies what the tests check, then frees the response, since nothing reads it after this
// callback.
void KIV_CALL Record(kivHttpResponse* response, int userData) {
    completions.push_back({userData, kivGetHttpCode(response), kivGetHttpBodyLen(response),
                           kivGetHttpBody(response) != nullptr, kivtest::CurrentThreadId()});
    kivFreeHttp(response);
}

// Pumps this thread's messages while it polls, so queued completions get delivered; the timeout
// only bounds a failure.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
    return kivtest::PumpUntil(done, timeoutMs);
}

// Waits without retrieving messages, so that completions stay queued.
void SleepUntil(const std::function<bool()>& done) { kivtest::SleepUntil(done, 10000); }

class AsyncApi : public testing::Test {
protected:
    void SetUp() override {
        completions.clear();
        kivHttpStartup();
        // Counted after startup, so every thread alive beyond this count belongs to a download.
        threadsWhenIdle = kivtest::LiveThreadCount();
    }
    void TearDown() override {
        kivHttpCleanup();
        // Drains messages the session left behind before the next test starts.
        kivtest::PumpFor(10);
    }

    // A download's thread ends once its result is ready to be handed back:
    // waits, without retrieving messages, until at most `running` remain.
    ::testing::AssertionResult DownloadsStillRunningAtMost(int running) {
        // For example, with threadsWhenIdle 2 and running 1, this waits until at most 3 threads
        // are alive.
        if (kivtest::WaitForThreadCountAtMost(threadsWhenIdle + running, 10000)) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << kivtest::LiveThreadCount() - threadsWhenIdle
                                             << " download threads still running";
    }

    kivtest::TestServer server;
    kivtest::TempDir dir;
    int threadsWhenIdle = 0;
};

TEST(AsyncApiLifecycle, CallsBeforeStartupAndAfterCleanupDoNothing) {
    kivtest::TestServer server;
    kivtest::TempDir dir;
    for (int round = 0; round < 2; ++round) {
        // Before startup and after cleanup both services are null, so each start returns 0 and
        // each cancel does nothing.
        EXPECT_EQ(kivAsyncGet(server.Url("/text").c_str(), &Record, 1), 0);
        EXPECT_EQ(kivAsyncPost(server.Url("/echo").c_str(), "x", 1, &Record, 1), 0);
        EXPECT_EQ(kivAsyncDownload(server.Url("/text").c_str(), dir.Path("f").c_str(), &Record, 1),
                  0);
        kivAsyncCancel(1);
        kivAsyncCancelDownload(1);
        kivHttpCleanup();  // harmless when not started
        kivHttpStartup();
        kivHttpCleanup();
    }
    kivtest::PumpFor(100);
    // No hit on the server shows that nothing was sent in either round, not only that nothing
    // called back.
    EXPECT_EQ(server.TotalHits(), 0);
    EXPECT_FALSE(kivtest::FileExists(dir.Path("f")));
}

TEST(AsyncApiLifecycle, SecondStartupKeepsCountersAndCleanupRestartsThem) {
    kivtest::TestServer server;
    kivtest::TempDir dir;
    const std::string url = server.Url("/text");
    kivHttpStartup();
    // Each service counts its own ids from 1, so the first GET and the first download both get 1.
    EXPECT_EQ(kivAsyncGet(url.c_str(), nullptr, 0), 1);
    EXPECT_EQ(kivAsyncDownload(url.c_str(), dir.Path("a").c_str(), nullptr, 0), 1);
    // A second startup returns at once because dataService is already set, so the same services go
    // on to hand out 2.
    kivHttpStartup();
    EXPECT_EQ(kivAsyncGet(url.c_str(), nullptr, 0), 2);
    EXPECT_EQ(kivAsyncDownload(url.c_str(), dir.Path("b").c_str(), nullptr, 0), 2);
    // The first cleanup ends the session; the second finds nothing to end.
    kivHttpCleanup();
    kivHttpCleanup();
    kivHttpStartup();
    // The new session's services count from 1 again.
    EXPECT_EQ(kivAsyncGet(url.c_str(), nullptr, 0), 1);
    EXPECT_EQ(kivAsyncDownload(url.c_str(), dir.Path("c").c_str(), nullptr, 0), 1);
    kivHttpCleanup();
}

TEST(AsyncApiLifecycle, LaterStartupOnAnotherThreadDeliversThere) {
    kivtest::TestServer server;
    kivHttpStartup();
    kivHttpCleanup();
    std::uint32_t deliveredOn = 0, loopThread = 0;
    // Startup on another thread, with that thread pumping: its callback must run there, not on the
    // test's thread.
    std::thread host([&] {
        completions.clear();
        loopThread = kivtest::CurrentThreadId();
        kivHttpStartup();
        kivAsyncGet(server.Url("/text").c_str(), &Record, 1);
        kivtest::PumpUntil([] { return !completions.empty(); }, 10000);
        if (!completions.empty()) deliveredOn = completions[0].thread;
        kivHttpCleanup();
    });
    host.join();
    EXPECT_NE(loopThread, kivtest::CurrentThreadId());
    EXPECT_EQ(deliveredOn, loopThread);
}

// A clean-up inside a callback, then a start-up on another thread while
// that callback still runs: the new session hands back on its own thread,
// though the old one's services are deleted only once the callback returns.
std::string elsewhereUrl;
std::uint32_t elsewhereLoop = 0, elsewhereDeliveredOn = 0;
void KIV_CALL CleanupThenStartElsewhere(kivHttpResponse* response, int userData) {
    Record(response, userData);
    kivHttpCleanup();
    // Joined before the callback returns, so the whole new session starts, delivers and ends while
    // the old session's callback is still on the stack.
    std::thread([] {
        completions.clear();
        elsewhereLoop = kivtest::CurrentThreadId();
        kivHttpStartup();
        kivAsyncGet(elsewhereUrl.c_str(), &Record, 2);
        kivtest::PumpUntil([] { return !completions.empty(); }, 10000);
        if (!completions.empty()) elsewhereDeliveredOn = completions[0].thread;
        kivHttpCleanup();
    }).join();
}

TEST(AsyncApiLifecycle, StartupElsewhereWhileACallbackThatCleanedUpStillRunsDeliversThere) {
    kivtest::TestServer server;
    elsewhereUrl = server.Url("/text");
    completions.clear();
    kivHttpStartup();
    ASSERT_NE(kivAsyncGet(elsewhereUrl.c_str(), &CleanupThenStartElsewhere, 1), 0);
    // The first completion's callback blocks until the other thread's session is over, so
    // elsewhereLoop is set once this dispatch returns.
    ASSERT_TRUE(kivtest::PumpUntil([] { return elsewhereLoop != 0; }, 10000));
    EXPECT_NE(elsewhereLoop, kivtest::CurrentThreadId());
    EXPECT_EQ(elsewhereDeliveredOn, elsewhereLoop);
    kivtest::PumpFor(10);
}

std::vector<std::string> bodies;
// Takes the body first, because Record frees the response.
void KIV_CALL RecordBody(kivHttpResponse* response, int userData) {
    bodies.push_back(kivtest::BodyOf(response));
    Record(response, userData);
}

// The expected bodies give method, length and bytes, so a 200 with the original three or four
// bytes shows that the redirected request kept both its method and its body.
TEST_F(AsyncApi, QueuedPostAnsweredBy307Or308IsSentOnWithItsBody) {
    bodies.clear();
    ASSERT_NE(kivAsyncPost(server.Url("/post-redirect?code=307").c_str(), "abc", 3, &RecordBody, 1), 0);
    ASSERT_NE(kivAsyncPost(server.Url("/post-redirect?code=308").c_str(), "defg", 4, &RecordBody, 2), 0);
    ASSERT_TRUE(WaitFor([] { return completions.size() == 2; }));
    EXPECT_EQ(completions[0].code, 200);
    EXPECT_EQ(bodies[0], "POST\n3\nabc");
    EXPECT_EQ(completions[1].code, 200);
    EXPECT_EQ(bodies[1], "POST\n4\ndefg");
}

TEST_F(AsyncApi, GetAndPostCompleteOnTheStartupThread) {
    // GET and POST take ids from one counter on the data service: 1, then 2.
    EXPECT_EQ(kivAsyncGet(server.Url("/binary").c_str(), &Record, 1), 1);
    EXPECT_EQ(kivAsyncPost(server.Url("/echo").c_str(), "abc", 3, &Record, 2), 2);
    ASSERT_TRUE(WaitFor([] { return completions.size() == 2; }));
    EXPECT_EQ(completions[0].code, 200);
    // /binary serves 256 bytes, which the download test below also relies on.
    EXPECT_EQ(completions[0].bodyLength, 256);
    EXPECT_EQ(completions[1].bodyLength, static_cast<int>(std::string("POST\n3\nabc").size()));
    for (const Completion& c : completions) EXPECT_EQ(c.thread, kivtest::CurrentThreadId());
}

TEST_F(AsyncApi, PostOfImpossibleBufferQueuesNothingAndUsesNoId) {
    struct Buffer {
        const void* data;
        int length;
    };
    // kivAsyncPost's own argument check refuses each of these before any service is reached: null
    // data with a positive length, and negative lengths down to INT_MIN.
    const Buffer impossible[] = {{nullptr, 5}, {"abc", -1}, {nullptr, -1}, {"abc", INT_MIN}};
    const std::string url = server.Url("/echo");
    for (const Buffer& buffer : impossible) {
        EXPECT_EQ(kivAsyncPost(url.c_str(), buffer.data, buffer.length, &Record, 1), 0)
            << buffer.length;
    }
    // The next POST has the first id, and is the only one sent.
    EXPECT_EQ(kivAsyncPost(url.c_str(), nullptr, 0, &Record, 2), 1);
    ASSERT_TRUE(WaitFor([] { return !completions.empty(); }));
    // The extra pumping gives any request that was wrongly queued the chance to show up as a
    // second completion.
    kivtest::PumpFor(100);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].userData, 2);
    EXPECT_EQ(server.Hits("/echo"), 1);
}

TEST_F(AsyncApi, NullUrlIsQueuedAndFailsWithStatusZero) {
    // The export does not refuse a null URL: the data service queues it, and it completes with
    // code 0 and no body.
    EXPECT_NE(kivAsyncGet(nullptr, &Record, 7), 0);
    ASSERT_TRUE(WaitFor([] { return completions.size() == 1; }));
    EXPECT_EQ(completions[0].code, 0);
    EXPECT_EQ(completions[0].bodyLength, 0);
}

TEST_F(AsyncApi, DownloadRejectsNullArgumentsAndWritesTheFile) {
    // A null url or path is refused at the export and uses up no id, so the first download
    // accepted gets 1.
    EXPECT_EQ(kivAsyncDownload(nullptr, dir.Path("x").c_str(), &Record, 1), 0);
    EXPECT_EQ(kivAsyncDownload(server.Url("/big?bytes=100000").c_str(), nullptr, &Record, 1), 0);
    EXPECT_EQ(kivAsyncDownload(server.Url("/big?bytes=100000").c_str(), dir.Path("big").c_str(),
                               &Record, 5),
              1);
    // With no callback, this download still writes its file, and the wait checks the file in place
    // of a completion.
    EXPECT_EQ(kivAsyncDownload(server.Url("/text").c_str(), dir.Path("quiet").c_str(), nullptr, 6),
              2);
    ASSERT_TRUE(WaitFor([&] {
        return completions.size() == 1 && kivtest::ReadFile(dir.Path("quiet")) == "hello, kivHttp";
    }));
    kivtest::PumpFor(100);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].userData, 5);
    EXPECT_EQ(completions[0].code, 200);
    // A download's response carries the code but no body; its bytes went to the file.
    EXPECT_FALSE(completions[0].hasBody);
    EXPECT_EQ(kivtest::ReadFile(dir.Path("big")), kivtest::PatternBytes(100000));
}

TEST_F(AsyncApi, DownloadsFinishedBeforeTheLoopRunsComeBackInStartOrderFromOneMessage) {
    for (int i = 1; i <= 3; ++i) {
        const std::string path = dir.Path("file" + std::to_string(i));
        kivAsyncDownload(server.Url("/text").c_str(), path.c_str(), &Record, i);
    }
    // Waiting without pumping keeps all three completions queued until the single peek below.
    ASSERT_TRUE(DownloadsStillRunningAtMost(0));

    ASSERT_TRUE(kivtest::PeekOneMessage(true));
    ASSERT_EQ(completions.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(completions[i].userData, i + 1);
    kivtest::PumpFor(100);  // the other two messages find nothing
    EXPECT_EQ(completions.size(), 3u);
}

TEST_F(AsyncApi, CancelledDownloadsNeverCallBack) {
    // Right after the start.
    const int early = kivAsyncDownload(server.Url("/text").c_str(), dir.Path("early").c_str(),
                                       &Record, 1);
    // Cancelled right after its start: CancelDownload stops the transfer, joins the thread and
    // destroys the download, with no callback.
    kivAsyncCancelDownload(early);

    // Finished but not yet handed back.
    const int finished = kivAsyncDownload(server.Url("/binary").c_str(),
                                          dir.Path("finished").c_str(), &Record, 2);
    ASSERT_TRUE(DownloadsStillRunningAtMost(0));
    // The thread has ended and its hand-off message is waiting, so this cancel removes a Done
    // download before the message is dispatched.
    ASSERT_TRUE(kivtest::MessageWaiting());
    kivAsyncCancelDownload(finished);

    // An id nobody holds.
    kivAsyncCancelDownload(999);

    const int kept = kivAsyncDownload(server.Url("/text").c_str(), dir.Path("kept").c_str(),
                                      &Record, 3);
    // Ids go on counting past the two cancelled downloads and are not affected by the unknown 999:
    // 1, 2, then 3.
    EXPECT_EQ(kept, 3);
    ASSERT_TRUE(WaitFor([] { return !completions.empty(); }));
    kivtest::PumpFor(200);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].userData, 3);
    // Cancelling a finished download only drops its callback; the file it had already written
    // stays whole.
    EXPECT_EQ(kivtest::ReadFile(dir.Path("finished")).size(), 256u);
}

TEST_F(AsyncApi, CancelWhileRunningStopsAtOnceAndKeepsThePartialFile) {
    const std::string path = dir.Path("partial");
    const int id = kivAsyncDownload(server.Url("/slow?ms=200&chunks=100").c_str(), path.c_str(),
                                    &Record, 1);
    SleepUntil([&] { return kivtest::ReadFile(path).size() >= 2; });  // a few chunks arrived
    const kivtest::Stopwatch stopwatch;
    kivAsyncCancelDownload(id);
    // The body would take twenty seconds; a cancel that waited for it fails
    // here, while one that stops the transfer passes on any machine.
    EXPECT_LT(stopwatch.Milliseconds(), 8000);
    // Some of the body but not all: the cancel cut the transfer short and left the partial file in
    // place.
    const std::size_t written = kivtest::ReadFile(path).size();
    EXPECT_GE(written, 2u);
    EXPECT_LT(written, 100u);
    kivtest::PumpFor(200);
    EXPECT_TRUE(completions.empty());
}

TEST_F(AsyncApi, CleanupWithQueuedRequestsPerformsThemWithoutCallbacks) {
    kivAsyncGet(server.Url("/text").c_str(), &Record, 0);
    ASSERT_TRUE(WaitFor([] { return completions.size() == 1; }));
    // Three slow GETs are queued behind a GET that has already completed, and cleanup runs
    // straight after.
    for (int i = 0; i < 3; ++i) kivAsyncGet(server.Url("/slow?ms=30&chunks=1").c_str(), &Record, i);
    kivHttpCleanup();
    // Cleanup returns only after all three queued requests were sent, yet none of their callbacks
    // runs.
    EXPECT_EQ(server.Hits("/slow"), 3);
    kivtest::PumpFor(100);
    EXPECT_EQ(completions.size(), 1u);
}

TEST_F(AsyncApi, CleanupWhileDownloadsRunReturnsPromptlyWithoutCallbacks) {
    for (int i = 0; i < 4; ++i) {
        const std::string path = dir.Path("run" + std::to_string(i));
        kivAsyncDownload(server.Url("/slow?ms=200&chunks=100").c_str(), path.c_str(), &Record, i);
    }
    // Waits until every download has reached the server, so cleanup meets four running transfers.
    SleepUntil([&] { return server.Hits("/slow") == 4; });
    const kivtest::Stopwatch stopwatch;
    kivHttpCleanup();
    // Twenty seconds each if clean-up waited for them.
    EXPECT_LT(stopwatch.Milliseconds(), 8000);
    kivtest::PumpFor(200);
    EXPECT_TRUE(completions.empty());
}

void KIV_CALL CleanupFromCallback(kivHttpResponse* response, int userData) {
    Record(response, userData);
    // The second GET's callback must never run after this, and the library must stay usable; the
    // test checks both.
    kivHttpCleanup();
}

TEST_F(AsyncApi, CleanupFromInsideADataCallbackIsSurvived) {
    kivAsyncGet(server.Url("/text").c_str(), &CleanupFromCallback, 1);
    kivAsyncGet(server.Url("/slow?ms=100&chunks=1").c_str(), &Record, 2);
    ASSERT_TRUE(WaitFor([] { return !completions.empty(); }));
    kivtest::PumpFor(300);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(kivAsyncGet(server.Url("/text").c_str(), &Record, 3), 0);  // cleaned up
    kivHttpStartup();  // and usable again
    EXPECT_EQ(kivAsyncGet(server.Url("/text").c_str(), &Record, 4), 1);
    ASSERT_TRUE(WaitFor([] { return completions.size() == 2; }));
}

TEST_F(AsyncApi, CleanupFromInsideADownloadCallbackIsSurvived) {
    // Both short downloads are handed back by one message; the first callback cleans up, so the
    // second's callback never runs although it was in the same batch.
    kivAsyncDownload(server.Url("/text").c_str(), dir.Path("a").c_str(), &CleanupFromCallback, 1);
    kivAsyncDownload(server.Url("/text").c_str(), dir.Path("b").c_str(), &Record, 2);
    kivAsyncDownload(server.Url("/slow?ms=100&chunks=50").c_str(), dir.Path("c").c_str(), &Record,
                     3);
    // Both short ones ready to be handed back in one go; the slow one runs.
    ASSERT_TRUE(DownloadsStillRunningAtMost(1));
    ASSERT_TRUE(WaitFor([] { return !completions.empty(); }));
    kivtest::PumpFor(300);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].userData, 1);
}

int followingDownload = 0;

// The first callback cancels the second download, already Done, then pumps a nested loop, through
// which the third download's completion arrives.
void KIV_CALL NestedLoopAndCancel(kivHttpResponse* response, int userData) {
    Record(response, userData);
    if (userData == 1) {
        kivAsyncCancelDownload(followingDownload);
        // A modal loop inside the callback hands off whatever finishes meanwhile.
        kivtest::PumpUntil([] { return completions.size() >= 2; }, 5000);
    }
}

TEST_F(AsyncApi, CallbackMayCancelTheNextDownloadAndRunANestedLoop) {
    kivAsyncDownload(server.Url("/text").c_str(), dir.Path("1").c_str(), &NestedLoopAndCancel, 1);
    // Set before any pumping, so the callback sees the real id when it runs.
    followingDownload =
        kivAsyncDownload(server.Url("/text").c_str(), dir.Path("2").c_str(), &Record, 2);
    ASSERT_TRUE(DownloadsStillRunningAtMost(0));
    // Started after the first two finished; handed off by the nested loop.
    kivAsyncDownload(server.Url("/binary").c_str(), dir.Path("3").c_str(), &Record, 3);

    ASSERT_TRUE(WaitFor([] { return completions.size() >= 2; }));
    kivtest::PumpFor(200);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].userData, 1);
    // Download 2 was cancelled while Done, so only 1 and 3 call back, in that order.
    EXPECT_EQ(completions[1].userData, 3);
}

TEST_F(AsyncApi, CancelOfRunningGetStopsItAtOnce) {
    // At 100 ms for each of 100 chunks the body would take ten seconds, so the next GET finishing
    // within 3 s shows that the cancel stopped the transfer.
    const int id = kivAsyncGet(server.Url("/slow?ms=100&chunks=100").c_str(), &Record, 1);
    SleepUntil([&] { return server.Hits("/slow") == 1; });
    kivAsyncCancel(id);
    kivAsyncGet(server.Url("/text").c_str(), &Record, 2);
    ASSERT_TRUE(WaitFor([] { return !completions.empty(); }, 3000));
    // The cancelled GET never calls back, so the first completion belongs to the second GET.
    EXPECT_EQ(completions[0].userData, 2);
}

}  // namespace
