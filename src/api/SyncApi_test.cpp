// Blocking transfers and the response accessors, through the exports only.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "kivHttp.h"
#include "kivtest/ApiHelpers.h"
#include "kivtest/kivtest.h"

namespace {

using kivtest::BodyOf;
using kivtest::Response;

// Each test gets a fresh test server and a fresh temp directory, so hit counts and files start
// empty every time.
class SyncApi : public testing::Test {
protected:
    kivtest::TestServer server;
    kivtest::TempDir dir;
};

// Argument checks come before any network activity. The zero TotalHits at the end shows that no
// rejected call reached the server.
TEST_F(SyncApi, RejectedArgumentsReturnNullAndSendNothing) {
    const std::string url = server.Url("/echo");
    EXPECT_EQ(kivSyncGet(nullptr), nullptr);
    EXPECT_EQ(kivSyncPost(nullptr, "x", 1), nullptr);
    EXPECT_EQ(kivSyncPost(url.c_str(), nullptr, 1), nullptr);
    // Only a negative length is refused. Length 0 is valid, as PostSendsTheBytesInPlace shows.
    EXPECT_EQ(kivSyncPost(url.c_str(), "x", -1), nullptr);
    EXPECT_EQ(kivSyncDownload(nullptr, dir.Path("f").c_str()), nullptr);
    EXPECT_EQ(kivSyncDownload(url.c_str(), nullptr), nullptr);
    EXPECT_EQ(server.TotalHits(), 0);
}

// The accessors tolerate a null response and answer null or 0. Freeing null must return quietly,
// and both PostFile placeholders answer 0.
TEST_F(SyncApi, AccessorsAndPlaceholdersAnswerNullAndZero) {
    EXPECT_EQ(kivGetHttpCode(nullptr), 0);
    EXPECT_EQ(kivGetHttpHeader(nullptr, "Content-Type"), nullptr);
    EXPECT_EQ(kivGetHttpBody(nullptr), nullptr);
    EXPECT_EQ(kivGetHttpBodyLen(nullptr), 0);
    kivFreeHttp(nullptr);
    EXPECT_EQ(kivSyncPostFile(), 0);
    EXPECT_EQ(kivAsyncPostFile(), 0);

    Response response(kivSyncGet(server.Url("/text").c_str()));
    // A null header name on a real response also gives null rather than a match.
    EXPECT_EQ(kivGetHttpHeader(response.get(), nullptr), nullptr);
}

// One row per route. A null value means the header must be absent from the stored headers.
struct GetCase {
    const char* title;
    const char* path;
    int code;
    std::string body;
    const char* header;  // looked up in the response
    const char* value;   // expected value, or null
};

// Makes gtest print the case's title in failure messages instead of the struct's raw bytes.
void PrintTo(const GetCase& c, std::ostream* os) { *os << c.title; }

class SyncGet : public SyncApi, public testing::WithParamInterface<GetCase> {};

TEST_P(SyncGet, ReturnsStatusHeadersAndBody) {
    const GetCase& c = GetParam();
    Response response(kivSyncGet(server.Url(c.path).c_str()));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(kivGetHttpCode(response.get()), c.code);
    EXPECT_EQ(BodyOf(response.get()), c.body);
    // The body carries a NUL one past its reported length, so callers may also treat it as a C
    // string.
    EXPECT_EQ(kivGetHttpBody(response.get())[c.body.size()], '\0');
    const char* value = kivGetHttpHeader(response.get(), c.header);
    if (c.value == nullptr) {
        EXPECT_EQ(value, nullptr);
    } else {
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, c.value);
    }
}

// In the redirect row only the final response's headers survive. The cookie rows show that
// Set-Cookie is not stored, while other headers from that same response are.
const GetCase kGetCases[] = {
    {"text", "/text", 200, "hello, kivHttp", "content-type", "text/plain"},
    {"redirect_keeps_final_headers_only", "/redirect", 200, "hello, kivHttp", "X-Hop", nullptr},
    {"set_cookie_lines_are_not_stored", "/cookie/set", 200, "cookies set", "Set-Cookie", nullptr},
    {"other_headers_beside_cookies_are", "/cookie/set", 200, "cookies set", "X-Normal", "yes"},
};

// Each instance is named after its title, so a failing case is named by route.
INSTANTIATE_TEST_SUITE_P(Routes, SyncGet, testing::ValuesIn(kGetCases),
                         [](const testing::TestParamInfo<GetCase>& info) {
                             return std::string(info.param.title);
                         });

// /binary answers bytes 0 to 255 in order. Checking that byte i equals i shows that no byte,
// including 0, is dropped or altered, and the terminator sits at index 256.
TEST_F(SyncApi, BinaryBodyKeepsEveryByte) {
    Response response(kivSyncGet(server.Url("/binary").c_str()));
    ASSERT_EQ(kivGetHttpBodyLen(response.get()), 256);
    const char* body = kivGetHttpBody(response.get());
    for (int i = 0; i < 256; ++i) ASSERT_EQ(static_cast<unsigned char>(body[i]), i);
    EXPECT_EQ(body[256], '\0');
}

// A 404 answer still keeps the server's error page as the body.
TEST_F(SyncApi, NotFoundPageIsTheBody) {
    Response response(kivSyncGet(server.Url("/missing").c_str()));
    EXPECT_NE(BodyOf(response.get()).find("Not Found"), std::string::npos);
}

// The scripted reply exercises the header parser. Leading blanks before a name and blanks around
// the colon are trimmed, but trailing blanks of a value are kept, so "  b  " gives "b  ". An empty
// X-Dup is skipped, so the later "second" is found. A Set-Cookie written with a space before the
// colon is expected to be stored, unlike the plain Set-Cookie lines in the cookie rows.
TEST_F(SyncApi, HeaderLookupSkipsBlanksAndEmptyDuplicates) {
    kivtest::RawServer raw(kivtest::RawServer::Script(
        "HTTP/1.1 200 OK\r\n"
        "X-First: 1\r\n"
        "  X-Lead: a\r\n"
        "X-Pad \t:  b  \r\n"
        "X-Dup:\r\n"
        "X-Dup: second\r\n"
        "Set-Cookie : spaced=1\r\n"
        "Content-Length: 2\r\n"
        "\r\n"
        "ok"));
    Response response(kivSyncGet(raw.Url("/").c_str()));
    EXPECT_EQ(kivGetHttpCode(response.get()), 200);
    EXPECT_STREQ(kivGetHttpHeader(response.get(), "x-lead"), "a");
    EXPECT_STREQ(kivGetHttpHeader(response.get(), "X-PAD"), "b  ");
    EXPECT_STREQ(kivGetHttpHeader(response.get(), "X-Dup"), "second");
    EXPECT_STREQ(kivGetHttpHeader(response.get(), "Set-Cookie"), "spaced=1");
    EXPECT_EQ(BodyOf(response.get()), "ok");
}

// A status line with only the code and no reason phrase must still give the code.
TEST_F(SyncApi, StatusLineWithoutReasonIsUnderstood) {
    kivtest::RawServer raw(kivtest::RawServer::Script(
        "HTTP/1.1 201\r\nContent-Length: 0\r\n\r\n"));
    Response response(kivSyncGet(raw.Url("/").c_str()));
    EXPECT_EQ(kivGetHttpCode(response.get()), 201);
}

// A body cut short is no success: status 0, with what arrived kept.
TEST_F(SyncApi, ConnectionDroppedMidBodyGivesStatusZeroAndKeepsWhatArrived) {
    Response response(kivSyncGet(server.Url("/drop").c_str()));
    EXPECT_EQ(kivGetHttpCode(response.get()), 0);
    // Headers from the interrupted response are kept even though the status is reported as 0.
    EXPECT_NE(kivGetHttpHeader(response.get(), "Content-Length"), nullptr);
    const std::string body = BodyOf(response.get());
    EXPECT_GT(body.size(), 0u);
    EXPECT_LT(body.size(), 100000u);
    // The partial body must be an in-order prefix of the server's pattern, with a size strictly
    // between 0 and 100000.
    EXPECT_EQ(body, kivtest::PatternBytes(body.size()));
}

struct FailureCase {
    const char* title;
    std::string url;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.title; }

class SyncFailure : public SyncApi, public testing::WithParamInterface<FailureCase> {};

// These failures happen before any status line arrives. A response object is still returned, with
// no headers and a non-null empty body.
TEST_P(SyncFailure, GivesStatusZeroNoHeadersAndEmptyBody) {
    Response response(kivSyncGet(GetParam().url.c_str()));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(kivGetHttpCode(response.get()), 0);
    // An empty header name matches nothing.
    EXPECT_EQ(kivGetHttpHeader(response.get(), ""), nullptr);
    EXPECT_EQ(kivGetHttpHeader(response.get(), "Content-Type"), nullptr);
    ASSERT_NE(kivGetHttpBody(response.get()), nullptr);
    EXPECT_STREQ(kivGetHttpBody(response.get()), "");
    EXPECT_EQ(kivGetHttpBodyLen(response.get()), 0);
}

// The cases are a name that cannot resolve, a refused connection, a URL without "://" and an empty
// URL.
INSTANTIATE_TEST_SUITE_P(Causes, SyncFailure,
                         testing::Values(FailureCase{"unresolvable", kivtest::UnresolvableUrl()},
                                         FailureCase{"refused", kivtest::RefusedUrl()},
                                         FailureCase{"malformed", "http//no-scheme"},
                                         FailureCase{"empty", ""}),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.title);
                         });

TEST_F(SyncApi, ServerThatNeverAnswersTimesOutWithStatusZero) {
    // The silent server accepts the connection but never replies, so the call can only return
    // through a timeout inside the library.
    kivtest::RawServer silent(kivtest::RawServer::Silent());
    Response response(kivSyncGet(silent.Url("/").c_str()));
    EXPECT_EQ(kivGetHttpCode(response.get()), 0);
    EXPECT_EQ(kivGetHttpBodyLen(response.get()), 0);
}

TEST_F(SyncApi, PostSendsTheBytesInPlace) {
    // The embedded NUL shows that the given length, not strlen, decides how many bytes are sent.
    const std::string data("bin\0ary", 7);
    Response response(kivSyncPost(server.Url("/echo").c_str(), data.data(), 7));
    EXPECT_EQ(kivGetHttpCode(response.get()), 200);
    // The echo route answers "POST\n", then the received length, a newline and the bytes
    // themselves.
    EXPECT_EQ(BodyOf(response.get()), "POST\n7\n" + data);

    // Length 0 sends nothing, even though the pointer refers to real bytes.
    Response empty(kivSyncPost(server.Url("/echo").c_str(), "ignored", 0));
    EXPECT_EQ(BodyOf(empty.get()), "POST\n0\n");
}

// libcurl sends the body again after a 307 or 308, which needs a body it
// can rewind; without that it gave up and the host got the redirect.
TEST_F(SyncApi, PostAnsweredBy307Or308IsSentOnWithItsBody) {
    const std::string data("re\0sent", 7);
    for (const char* code : {"307", "308"}) {
        SCOPED_TRACE(code);
        // The code query parameter picks which redirect status the route answers with.
        const std::string url = server.Url(std::string("/post-redirect?code=") + code);
        Response response(kivSyncPost(url.c_str(), data.data(), 7));
        EXPECT_EQ(kivGetHttpCode(response.get()), 200);
        EXPECT_EQ(BodyOf(response.get()), "POST\n7\n" + data);
    }
}

// A download writes the body to the file. Its in-memory body stays null with length 0, while the
// headers are still available.
TEST_F(SyncApi, DownloadWritesTheBodyToTheFile) {
    const std::string path = dir.Path("big.bin");
    Response response(kivSyncDownload(server.Url("/big?bytes=300000").c_str(), path.c_str()));
    EXPECT_EQ(kivGetHttpCode(response.get()), 200);
    EXPECT_EQ(kivGetHttpBody(response.get()), nullptr);
    EXPECT_EQ(kivGetHttpBodyLen(response.get()), 0);
    EXPECT_NE(kivGetHttpHeader(response.get(), "Content-Type"), nullptr);
    EXPECT_EQ(kivtest::ReadFile(path), kivtest::PatternBytes(300000));
}

// An error page is written to the file like any other body, and its status is reported.
TEST_F(SyncApi, DownloadOfErrorPageWritesItAndReportsTheStatus) {
    const std::string path = dir.Path("missing.html");
    Response response(kivSyncDownload(server.Url("/missing").c_str(), path.c_str()));
    EXPECT_EQ(kivGetHttpCode(response.get()), 404);
    EXPECT_NE(kivtest::ReadFile(path).find("Not Found"), std::string::npos);
}

// When nothing is received, an existing file keeps its contents and a missing file is never
// created.
TEST_F(SyncApi, DownloadThatReceivesNothingLeavesFilesAlone) {
    const std::string existing = dir.Path("existing");
    ASSERT_TRUE(kivtest::WriteFile(existing, "keep me"));
    Response refused(kivSyncDownload(kivtest::RefusedUrl().c_str(), existing.c_str()));
    EXPECT_EQ(kivGetHttpCode(refused.get()), 0);
    EXPECT_EQ(kivtest::ReadFile(existing), "keep me");

    const std::string fresh = dir.Path("fresh");
    Response unresolvable(kivSyncDownload(kivtest::UnresolvableUrl(), fresh.c_str()));
    EXPECT_EQ(kivGetHttpCode(unresolvable.get()), 0);
    EXPECT_FALSE(kivtest::FileExists(fresh));
}

// The parent directory does not exist. The headers still arrive and are kept, but the status is 0
// and no file appears.
TEST_F(SyncApi, DownloadIntoAnUnopenableFileGivesStatusZeroAndKeepsHeaders) {
    const std::string path = dir.Path("no/such/dir/file");
    Response response(kivSyncDownload(server.Url("/text").c_str(), path.c_str()));
    EXPECT_EQ(kivGetHttpCode(response.get()), 0);
    EXPECT_STREQ(kivGetHttpHeader(response.get(), "Content-Type"), "text/plain");
    EXPECT_FALSE(kivtest::FileExists(path));
}

// While started, blocking calls keep their connections open for the next
// call; before start-up and after clean-up each call has its own.
TEST_F(SyncApi, ConnectionsAreReusedOnlyWhileTheLibraryIsStarted) {
    // The scripted server answers every request alike, and Accepted counts the connections it
    // took.
    kivtest::RawServer keepAlive(kivtest::RawServer::Script(
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false));
    const std::string url = keepAlive.Url("/");
    auto getThree = [&] {
        for (int i = 0; i < 3; ++i) {
            Response response(kivSyncGet(url.c_str()));
            EXPECT_EQ(kivGetHttpCode(response.get()), 200);
        }
    };
    getThree();
    // The library is not started here, so each of the three GETs opens its own connection.
    EXPECT_EQ(keepAlive.Accepted(), 3);

    kivHttpStartup();
    getThree();
    Response post(kivSyncPost(url.c_str(), "abc", 3));
    Response download(kivSyncDownload(url.c_str(), dir.Path("f").c_str()));
    EXPECT_EQ(kivGetHttpCode(download.get()), 200);
    // 3 + 1: all five calls made while started (three GETs, the post and the download) share one
    // new connection.
    EXPECT_EQ(keepAlive.Accepted(), 4);
    kivHttpCleanup();

    getThree();
    // 4 + 3: after clean-up each GET opens its own connection again.
    EXPECT_EQ(keepAlive.Accepted(), 7);
}

// Sets cookies with one request, then returns what the echo route saw on a second request, which
// is empty unless cookies were carried over.
std::string EchoedCookies(const kivtest::TestServer& server) {
    Response set(kivSyncGet(server.Url("/cookie/set").c_str()));
    Response echo(kivSyncGet(server.Url("/cookie/echo").c_str()));
    return BodyOf(echo.get());
}

TEST_F(SyncApi, CookiesAreSharedOnlyWhileTheLibraryIsStarted) {
    // Before start-up, the cookies from the first request are not sent on the second.
    EXPECT_EQ(EchoedCookies(server), "");

    kivHttpStartup();
    const std::string shared = EchoedCookies(server);
    kivHttpCleanup();
    for (const char* cookie : {"a=1", "b=2", "c=3"}) {
        EXPECT_NE(shared.find(cookie), std::string::npos) << shared;
    }

    // After clean-up nothing is carried over again, so clean-up drops the shared cookies.
    EXPECT_EQ(EchoedCookies(server), "");
}

}  // namespace
