/*
 * Tests the request's ownership of its body and response, and the order in which CompleteRequest
 * deletes the request and calls the completion. A GET and a POST are sent to a test server's echo
 * route, and the echoed text is compared. Parameterized paths drive SetState through every legal
 * sequence, and through illegal ones that must abort where checks are built in. A last test covers
 * how request ids wrap.
 */
#include "Http/Base/Async/HttpRequest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Http/Base/Async/RequestBook.h"
#include "kivtest/kivtest.h"

namespace {

using Http::NextRequestId;

using Http::Base::CompleteRequest;
using Http::Base::HttpRequest;
using Http::Base::HttpResponse;

// Set by the tracked types' constructors and destructors, so a test can see whether a body or
// response still exists. Each test builds the objects it then checks, which sets these flags
// afresh.
bool readerAlive = false;
bool responseAlive = false;

struct TrackedReader : CurlStream::BufferReader {
    TrackedReader() { readerAlive = true; }
    ~TrackedReader() override { readerAlive = false; }
};

struct TrackedResponse : HttpResponse {
    TrackedResponse() { responseAlive = true; }
    ~TrackedResponse() override { responseAlive = false; }
};

struct CallbackSeen {
    HttpResponse* response = nullptr;
    int calls = 0;
    // Starts true, so the expectation that it is false fails unless the callback actually ran
    // after the reader had been destroyed.
    bool readerAliveDuringCallback = true;
} seen;

void Callback(HttpResponse* response) {
    seen.response = response;
    ++seen.calls;
    seen.readerAliveDuringCallback = readerAlive;
}

// Passes as long as the null request returns at once without touching anything.
TEST(CompleteRequest, NullRequestDoesNothing) { CompleteRequest(nullptr); }

TEST(CompleteRequest, DeletesTheRequestThenHandsTheResponseOver) {
    seen = {};
    auto request = std::make_unique<HttpRequest>("http://x/", &Callback);
    request->SetBody(std::make_unique<TrackedReader>());
    // A raw pointer is kept to compare with what the callback received. It is also kept to delete
    // the response at the end, since Callback takes ownership but frees nothing.
    auto* response = new TrackedResponse;
    request->SetResponse(std::unique_ptr<HttpResponse>(response));
    CompleteRequest(std::move(request));
    EXPECT_FALSE(seen.readerAliveDuringCallback);
    EXPECT_EQ(seen.response, response);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(responseAlive);  // the callback owns it now
    delete response;
}

// An empty std::function counts as no completion, so the response must be gone once
// CompleteRequest returns.
TEST(CompleteRequest, WithoutCallbackTheResponseIsDestroyed) {
    auto request = std::make_unique<HttpRequest>("http://x/", nullptr);
    request->SetResponse(std::make_unique<TrackedResponse>());
    CompleteRequest(std::move(request));
    EXPECT_FALSE(responseAlive);
}

TEST(HttpRequest, DestroyingItDestroysBodyAndResponse) {
    auto request = std::make_unique<HttpRequest>(nullptr, &Callback);
    EXPECT_EQ(request->Url(), "");
    request->SetBody(std::make_unique<TrackedReader>());
    request->SetResponse(std::make_unique<TrackedResponse>());
    request.reset();
    EXPECT_FALSE(readerAlive);
    EXPECT_FALSE(responseAlive);
}

// What the request sends: the method, and the body for a POST; the echo
// route shows what went over the wire.
std::string Transfer(HttpRequest& request) {
    // A fresh response is attached and a blocking transfer is run. The response is then taken back
    // to read the echo, for example "POST\n7\npayload" for a seven-byte body.
    request.SetResponse(std::make_unique<HttpResponse>());
    Http::Base::PerformTransfer(request.ToSend(), *request.Response(),
                                {Http::Base::TraceKind::Blocking, 0, nullptr, nullptr, nullptr});
    const std::unique_ptr<HttpResponse> response = request.TakeResponse();
    return std::string(response->Body(), response->BodyLength());
}

TEST(HttpRequest, PreparesGetAndPostIncludingAnEmptyBody) {
    kivtest::TestServer server;
    HttpRequest get(server.Url("/echo").c_str(), nullptr);
    EXPECT_EQ(get.Id(), 0);  // its service gives it one when it queues it
    EXPECT_EQ(Transfer(get), "GET\n0\n");

    HttpRequest post(server.Url("/echo").c_str(), nullptr);
    auto body = std::make_unique<CurlStream::BufferReader>();
    body->SetData("payload", 7, true);
    post.SetBody(std::move(body));
    EXPECT_EQ(Transfer(post), "POST\n7\npayload");

    HttpRequest empty(server.Url("/echo").c_str(), nullptr);
    auto nothing = std::make_unique<CurlStream::BufferReader>();
    // A reader holding no bytes still makes a POST of length 0. Whether a reader is present, not
    // its size, decides the method.
    nothing->SetData(nullptr, 0, true);
    empty.SetBody(std::move(nothing));
    EXPECT_EQ(Transfer(empty), "POST\n0\n");
}

using Http::RequestState;

struct Move {
    std::vector<RequestState> path;  // from Pending, each move legal
};

std::string Joined(const Move& move, char separator) {
    // Indexed by the enum's value, so this order must match RequestState's declaration: Pending,
    // Running, Done, Cancelled.
    static const char* const names[] = {"Pending", "Running", "Done", "Cancelled"};
    std::string joined;
    for (RequestState state : move.path) {
        if (!joined.empty()) joined += separator;
        joined += names[static_cast<int>(state)];
    }
    return joined;
}

// Names a case by its path: Running_Done_Cancelled.
std::string PathName(const testing::TestParamInfo<Move>& info) { return Joined(info.param, '_'); }
// Found by gtest through argument-dependent lookup, so failure messages show a path as "Running
// Done".
void PrintTo(const Move& move, std::ostream* out) { *out << Joined(move, ' '); }

class RequestStateMoves : public testing::TestWithParam<Move> {};

// Each path starts from a new request in Pending and applies its moves in order. IsCancelled must
// be true exactly when the path ends in Cancelled.
TEST_P(RequestStateMoves, LegalPathsEndWhereTheyLead) {
    HttpRequest request("http://127.0.0.1/", nullptr);
    for (RequestState next : GetParam().path) request.SetState(next);
    EXPECT_EQ(request.State(), GetParam().path.back());
    EXPECT_EQ(request.IsCancelled(), GetParam().path.back() == RequestState::Cancelled);
}

INSTANTIATE_TEST_SUITE_P(
    HttpRequest, RequestStateMoves,
    testing::Values(Move{{RequestState::Running}},
                    Move{{RequestState::Running, RequestState::Done}},
                    Move{{RequestState::Running, RequestState::Cancelled}},
                    Move{{RequestState::Running, RequestState::Done, RequestState::Cancelled}}),
    PathName);

// A service that loses track of a request must stop there, not hand it
// back twice or run it again.
using RequestStateIllegalMoves = RequestStateMoves;

TEST_P(RequestStateIllegalMoves, AbortWhereChecked) {
    // Without checks, SetState stores any state without aborting, so there is nothing to observe.
    if (!Http::Base::kRequestStateChecks) GTEST_SKIP() << "a build without state checks";
    // Runs the death statement in a freshly started copy of the test binary rather than a plain
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<RequestState>& path = GetParam().path;
    // Matched against the message SetState prints to stderr before it aborts.
    EXPECT_DEATH(
        {
            HttpRequest request("http://127.0.0.1/", nullptr);
            for (RequestState next : path) request.SetState(next);
        },
        "cannot move from state");
}

// Each path breaks at its last move. For example, Running then Done then Running fails, because
// Running is legal only from Pending.
INSTANTIATE_TEST_SUITE_P(
    HttpRequest, RequestStateIllegalMoves,
    testing::Values(Move{{RequestState::Done}},        // never ran
                    Move{{RequestState::Cancelled}},   // nothing to cancel
                    Move{{RequestState::Running, RequestState::Running}},
                    Move{{RequestState::Running, RequestState::Cancelled, RequestState::Done}},
                    Move{{RequestState::Running, RequestState::Done, RequestState::Running}},
                    Move{{RequestState::Running, RequestState::Cancelled,
                          RequestState::Cancelled}}),
    PathName);

// NextRequestId adds one in 32-bit unsigned arithmetic. So 2147483647 becomes the most negative
// value, and -1 becomes 0, which is bumped to 1.
TEST(NextRequestId, WrapsThroughTheNegativesAndSkipsZero) {
    EXPECT_EQ(NextRequestId(0), 1);
    EXPECT_EQ(NextRequestId(2147483647), -2147483647 - 1);
    EXPECT_EQ(NextRequestId(-1), 1);
}

}  // namespace
