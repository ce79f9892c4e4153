// The trace from kivHttp.dll under Wine: a file named by KIVHTTP_TRACE gets
// one whole line per transfer, from many threads at once; "debugger" sends
// the lines to OutputDebugStringA, which run-trace-debugger.sh reads back
// from Wine's debug channel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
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
