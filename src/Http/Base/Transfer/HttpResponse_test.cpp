// An in-memory response keeps the whole body, whatever its Content-Length says.
#include <gtest/gtest.h>

#include <string>

#include "Http/Base/Transfer/HttpResponse.h"
#include "kivtest/kivtest.h"

namespace {

// Runs one transfer against a server that sends `reply` as scripted, on a bare easy handle without
// the library's common options, and returns the body kept in memory.
std::string Transfer(const std::string& reply, Http::Base::HttpResponse& response) {
    kivtest::RawServer server(kivtest::RawServer::Script(reply));
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, server.Url("/").c_str());
    response.Prepare(handle);
    curl_easy_perform(handle);
    response.Finish(handle);
    curl_easy_cleanup(handle);
    return std::string(response.Body(), response.BodyLength());
}

TEST(HttpResponse, KeepsABodyOfTheAnnouncedLength) {
    const std::string body(200000, 'b');
    Http::Base::HttpResponse response;
    EXPECT_EQ(Transfer("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + body, response), body);
    EXPECT_EQ(response.Code(), 200);
    // The buffer keeps a NUL right after the body.
    EXPECT_EQ(response.Body()[response.BodyLength()], '\0');
}

// Transfer ignores curl_easy_perform's result and never calls MarkFailed, so the status stays 200
// although only five of the announced bytes came.
TEST(HttpResponse, KeepsWhatArrivedWhenTheLengthWasALie) {
    Http::Base::HttpResponse response;
    EXPECT_EQ(Transfer("HTTP/1.1 200 OK\r\nContent-Length: 2147483647\r\n\r\nshort", response),
              "short");
    EXPECT_EQ(response.Code(), 200);
    EXPECT_STREQ(response.FindHeader("content-length"), "2147483647");
}

// No Content-Length is sent, yet the whole body must still be kept.
TEST(HttpResponse, KeepsABodyWithoutAnyLength) {
    const std::string body(100000, 'c');
    Http::Base::HttpResponse response;
    EXPECT_EQ(Transfer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, response), body);
}

}  // namespace
