// The trace from kivHttp.dll under Wine: why a transfer failed, cause by
// cause, as on Linux; a file named by KIVHTTP_TRACE gets one whole line per
// transfer, from many threads at once; "debugger" sends the lines to
// OutputDebugStringA, which run-trace-debugger.sh reads back from Wine's
// debug channel.
//
// The rows that need TLS run through run-trace-tls.sh, which starts nginx
// and names its servers in KIV_TRACE_SELF_SIGNED_URL and
// KIV_TRACE_TRUSTED_URL; the unknown name runs inside
// tests/linux/in-hosts-namespace.sh. Elsewhere those rows skip.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivHttp.h"
#include "kivtest/MessagePump.h"
#include "kivtest/RawServer.h"
#include "kivtest/TempDir.h"
#include "kivtest/TestServer.h"
#include "kivtest/TraceCauses.h"
#include "kivtest/Wine.h"

namespace {

std::atomic<int> callbacks{0};
void KIV_CALL Count(kivHttpResponse* response, int) {
    kivFreeHttp(response);
    ++callbacks;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int CountWith(const std::vector<std::string>& lines, const std::string& fragment) {
    int found = 0;
    for (const std::string& line : lines) found += line.find(fragment) != std::string::npos;
    return found;
}

class WindowsTrace : public testing::Test {
protected:
    void SetUp() override { callbacks = 0; }
    void TearDown() override {
        kivHttpCleanup();
        _putenv_s("KIVHTTP_TRACE", "");
    }
};

TEST_F(WindowsTrace, AFileGetsOneWholeLinePerTransferFromEightThreads) {
    kivtest::TempDir dir;
    const std::string path = dir.Path("trace.log");
    ASSERT_EQ(_putenv_s("KIVHTTP_TRACE", path.c_str()), 0);
    kivtest::TestServer server;
    const std::string refused = kivtest::RefusedUrl("/nobody");
    kivHttpStartup();
    {
        kivHttpResponse* response = kivSyncGet(server.Url("/text").c_str());
        EXPECT_EQ(kivGetHttpCode(response), 200);
        kivFreeHttp(response);
    }
    ASSERT_NE(kivAsyncGet(refused.c_str(), &Count, 0), 0);
    const int each = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                const std::string file = dir.Path("d" + std::to_string(t) + "-" + std::to_string(i));
                kivAsyncDownload(server.Url("/big?bytes=5000").c_str(), file.c_str(), &Count, 0);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(kivtest::PumpUntil([&] { return callbacks == 1 + 8 * each; }, 60000));
    kivHttpCleanup();

    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto lines = Lines(text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 + 8 * each)) << text;
    EXPECT_EQ(CountWith(lines, "kind=blocking id=0 method=GET"), 1) << text;
    EXPECT_EQ(CountWith(lines, "outcome=failed status=0 curl=7 curl_name=CURLE_COULDNT_CONNECT"), 1)
        << text;
    const std::regex whole(
        "time=\\S+Z lib=kivHttp event=transfer kind=download id=\\d+ method=GET url=\\S+ "
        "outcome=ok status=200 curl=0 curl_name=CURLE_OK remote=127\\.0\\.0\\.1:\\d+ http=1\\.1 "
        "redirects=0 bytes=5000 lookup_ms=\\S+ connect_ms=\\S+ tls_ms=\\S+ first_byte_ms=\\S+ "
        "total_ms=\\d+\\.\\d{3}\\r?");
    int downloads = 0;
    for (const std::string& line : lines) {
        if (line.find("kind=download") == std::string::npos) continue;
        ++downloads;
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
    }
    EXPECT_EQ(downloads, 8 * each);
}

// ---- why a transfer failed, cause by cause ----------------------------------

using How = kivtest::TraceHow;
using kivtest::Served;
using kivtest::TraceRow;

// The URL run-trace-tls.sh puts in `variable`, with `path`.
std::string FromTlsRun(const char* variable, const std::string& path, std::string& skip) {
    const char* base = std::getenv(variable);
    if (base == nullptr || *base == '\0') {
        skip = std::string("runs in run-trace-tls.sh, which sets ") + variable;
        return {};
    }
    return base + path;
}

const std::vector<TraceRow>& Causes() {
    using kivtest::TraceCause;
    static const std::vector<TraceRow> causes = [] {
        std::vector<TraceRow> rows = kivtest::SharedTraceRows();
        rows.insert(rows.end(), {
            {TraceCause::RefusedConnection, "RefusedConnection", How::Queued,
             [](auto&, std::string&) { return kivtest::RefusedUrl("/file"); }},
            {TraceCause::UntrustedCertificate, "UntrustedCertificate", How::Blocking,
             [](auto&, std::string& skip) -> std::string {
                 // libcurl leaves the check of the server's certificate to
                 // Schannel (SCH_CRED_AUTO_CRED_VALIDATION), which Windows
                 // honours and Wine does not: under Wine any certificate is
                 // taken, so there is no refusal to trace.
                 if (kivtest::UnderWine()) {
                     skip = "Wine's Schannel checks no certificate for libcurl";
                     return {};
                 }
                 return FromTlsRun("KIV_TRACE_SELF_SIGNED_URL", "/text", skip);
             },
             {"detail=\"schannel: "}},
            {TraceCause::RefusedScheme, "RefusedScheme", How::Blocking,
             [](auto&, std::string&) { return std::string("file:///C:/windows/win.ini"); },
             {"url=file:///C:/windows/win.ini"}},
            {TraceCause::RedirectToPlainHttp, "RedirectToPlainHttp", How::Queued,
             [](auto& peers, std::string& skip) {
                 const std::string plain = Served(peers, "/text");
                 return FromTlsRun("KIV_TRACE_TRUSTED_URL", "/redirect?to=" + plain, skip);
             }},
        });
        return rows;
    }();
    return causes;
}

class WindowsTraceCause : public WindowsTrace, public testing::WithParamInterface<TraceRow> {};

TEST_P(WindowsTraceCause, TheLineSaysWhy) {
    const TraceRow& row = GetParam();
    kivtest::TracePeers peers;
    std::string skip;
    const std::string url = row.url(peers, skip);
    if (url.empty()) GTEST_SKIP() << skip;
    kivtest::TempDir dir;
    const std::string path = dir.Path("trace.log");
    ASSERT_EQ(_putenv_s("KIVHTTP_TRACE", path.c_str()), 0);
    kivHttpStartup();
    if (row.how == How::Blocking) {
        kivFreeHttp(kivSyncGet(url.c_str()));
    } else {
        ASSERT_NE(kivAsyncGet(url.c_str(), &Count, 0), 0);
        ASSERT_TRUE(kivtest::PumpUntil([] { return callbacks == 1; }, 30000));
    }
    kivHttpCleanup();
    kivtest::ExpectOneLineSaying(kivtest::ReadFile(path), row);
}

INSTANTIATE_TEST_SUITE_P(Causes, WindowsTraceCause, testing::ValuesIn(Causes()),
                         [](const testing::TestParamInfo<TraceRow>& info) { return info.param.name; });

// What the debugger sees is checked by run-trace-debugger.sh; alone, this
// shows that the destination fails nothing.
TEST_F(WindowsTrace, TheDebuggerIsADestination) {
    ASSERT_EQ(_putenv_s("KIVHTTP_TRACE", "debugger"), 0);
    kivtest::TestServer server;
    kivHttpStartup();
    kivHttpResponse* response = kivSyncGet(server.Url("/text").c_str());
    EXPECT_EQ(kivGetHttpCode(response), 200);
    kivFreeHttp(response);
}

}  // namespace
