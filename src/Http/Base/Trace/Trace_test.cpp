// The trace's text rules: what a URL keeps, how a value is written, and
// libcurl's codes by name.
#include "Http/Base/Trace/Trace.h"

#include <gtest/gtest.h>

namespace Http {
namespace Base {
namespace {

// Only the authority part is examined: an '@' in the path, query or fragment stays, the last '@'
// before the path ends the user information, the scheme's case does not matter, and a URL with no
// scheme loses its leading "u:p@" too.
TEST(TraceText, UrlsLoseTheirUserInformation) {
    struct Row {
        const char* url;
        const char* redacted;
    } const rows[] = {
        {"http://u:p@host/path", "http://host/path"},
        {"https://u@host:8443/", "https://host:8443/"},
        {"u:p@host/path?x=a@b", "host/path?x=a@b"},
        {"http://host/a@b", "http://host/a@b"},
        {"http://a@b@host#c@d", "http://host#c@d"},
        {"http://host?q=u:p@x", "http://host?q=u:p@x"},
        {"HTTP://u:p@host", "HTTP://host"},
        {"http://u:p@[::1", "http://[::1"},
        {"", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(RedactUrl(row.url), row.redacted) << row.url;
    EXPECT_EQ(RedactUrl(nullptr), "");
}

// Each row shows a character that must be quoted or escaped, so that no value can end the line or
// look like a new key.
TEST(TraceText, ValuesAreBareOnlyWhenNothingInThemCouldSplitTheLine) {
    struct Row {
        const char* value;
        const char* written;
    } const rows[] = {
        {"http://host/a?b", "http://host/a?b"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nkey=forged", "\"line\\nkey=forged\""},
        {"cr\rtab\t", "\"cr\\rtab\\t\""},
        {"\x01\x7f\xc3\xa9", "\"\\x01\\x7F\\xC3\\xA9\""},
    };
    for (const Row& row : rows) EXPECT_EQ(LogfmtValue(row.value), row.written) << row.value;
}

TEST(TraceText, CurlCodesHaveTheirHeaderNames) {
    EXPECT_STREQ(CurlCodeName(CURLE_OK), "CURLE_OK");
    EXPECT_STREQ(CurlCodeName(CURLE_COULDNT_RESOLVE_HOST), "CURLE_COULDNT_RESOLVE_HOST");
    EXPECT_STREQ(CurlCodeName(CURLE_PEER_FAILED_VERIFICATION), "CURLE_PEER_FAILED_VERIFICATION");
    EXPECT_STREQ(CurlCodeName(CURLE_OPERATION_TIMEDOUT), "CURLE_OPERATION_TIMEDOUT");
    // A value that the table does not name gets the fallback name.
    EXPECT_STREQ(CurlCodeName(static_cast<CURLcode>(9999)), "CURLE_UNKNOWN");
}

TEST(TraceText, OffUntilOpenedWithADestination) {
    // Expects the trace to be closed, since nothing in these tests calls OpenTrace; the two hooks
    // below then return at their first check.
    EXPECT_FALSE(TraceOn());
    // Lines with the trace off go nowhere and cost nothing but the check.
    TraceCancel(TraceKind::Queued, 1);
    TraceRefused(TraceKind::Download, false, "http://host/", "no-thread");
}

}  // namespace
}  // namespace Base
}  // namespace Http
