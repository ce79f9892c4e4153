// The trace a host switches on with KIVHTTP_TRACE: why each transfer ended,
// one line per transfer, cancel and refused call, nothing secret, nothing at
// all when it is off.
//
// Run through CTest: the kiv_test_ca fixture makes the certificates in
// KIV_TEST_CA_DIR (and, as root, trusts the test CA); the unknown-name row
// runs again inside tests/linux/in-hosts-namespace.sh, where names resolve
// without leaving the machine, and skips elsewhere.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivHttp.h"
#include "kivtest/ApiHelpers.h"
#include "kivtest/ClosedPort.h"
#include "kivtest/TlsServer.h"
#include "kivtest/TraceCauses.h"
#include "kivtest/kivtest.h"

#ifndef KIV_TEST_CA_DIR
#error "KIV_TEST_CA_DIR names the directory scripts/test-ca.sh fills"
#endif

namespace {

using kivtest::Response;

std::string CaFile(const char* name) { return std::string(KIV_TEST_CA_DIR) + "/" + name; }

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines with every one of `fragments`.
std::vector<std::string> Matching(const std::vector<std::string>& lines,
                                  const std::vector<std::string>& fragments) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        bool all = true;
        for (const std::string& fragment : fragments) all = all && line.find(fragment) != std::string::npos;
        if (all) found.push_back(line);
    }
    return found;
}

std::atomic<int> callbacks{0};
void KIV_CALL Count(kivHttpResponse* response, int) {
    kivFreeHttp(response);
    ++callbacks;
}

using How = kivtest::TraceHow;
using kivtest::Served;
using kivtest::TraceRow;

class Trace : public testing::Test {
protected:
    void SetUp() override {
        callbacks = 0;
        tracePath = dir.Path("trace.log");
        ::setenv("KIVHTTP_TRACE", tracePath.c_str(), 1);
    }
    void TearDown() override {
        kivHttpCleanup();
        ::unsetenv("KIVHTTP_TRACE");
        kivtest::PumpFor(10);
    }

    // One transfer of `url` by `how`, to its end.
    void Transfer(How how, const std::string& url) {
        const std::string path = dir.Path("body-" + std::to_string(++made));
        switch (how) {
        case How::Blocking:
            Response(kivSyncGet(url.c_str()));
            return;
        case How::Queued:
            ASSERT_NE(kivAsyncGet(url.c_str(), &Count, 0), 0);
            break;
        case How::Download:
            ASSERT_NE(kivAsyncDownload(url.c_str(), path.c_str(), &Count, 0), 0);
            break;
        }
        ASSERT_TRUE(kivtest::PumpUntil([] { return callbacks == 1; }, 30000));
    }

    std::vector<std::string> TraceLines() { return Lines(kivtest::ReadFile(tracePath)); }

    kivtest::TempDir dir;
    std::string tracePath;
    int made = 0;
};

// ---- the causes, each against a local peer ---------------------------------

std::string Trusted(kivtest::TracePeers& peers, std::string& skip,
                    const std::string& path) {
    if (::geteuid() != 0 || !kivtest::FileExists(CaFile("trusted"))) {
        skip = "needs the test CA in the system store (root, fixture kiv_test_ca)";
        return {};
    }
    auto server = std::make_shared<kivtest::TlsServer>(CaFile("server.crt"), CaFile("server.key"));
    peers.push_back(server);
    return server->Url(path);
}

const std::vector<TraceRow>& Causes() {
    using kivtest::TraceCause;
    static const std::vector<TraceRow> causes = [] {
        std::vector<TraceRow> rows = kivtest::SharedTraceRows();
        rows.insert(rows.end(), {
            {TraceCause::RefusedConnection, "RefusedConnection", How::Download,
             [](auto& peers, std::string&) {
                 auto port = std::make_shared<kivtest::ClosedPort>();
                 peers.push_back(port);
                 return port->Url("/file");
             },
             {"kind=download"}},
            {TraceCause::UntrustedCertificate, "UntrustedCertificate", How::Blocking,
             [](auto& peers, std::string&) {
                 auto server = std::make_shared<kivtest::TlsServer>(CaFile("self.crt"), CaFile("self.key"));
                 peers.push_back(server);
                 return server->Url("/text");
             },
             {"detail=\"SSL certificate problem: self"}},
            {TraceCause::RefusedScheme, "RefusedScheme", How::Blocking,
             [](auto&, std::string&) { return std::string("file:///etc/passwd"); },
             {"url=file:///etc/passwd"}},
            {TraceCause::RedirectToPlainHttp, "RedirectToPlainHttp", How::Queued,
             [](auto& peers, std::string& skip) {
                 const std::string plain = Served(peers, "/text");
                 return Trusted(peers, skip, "/redirect?to=" + plain);
             }},
        });
        return rows;
    }();
    return causes;
}

class TraceCause : public Trace, public testing::WithParamInterface<TraceRow> {};

TEST_P(TraceCause, TheLineSaysWhy) {
    const TraceRow& row = GetParam();
    kivtest::TracePeers peers;
    std::string skip;
    const std::string url = row.url(peers, skip);
    if (url.empty()) GTEST_SKIP() << skip;
    kivHttpStartup();
    Transfer(row.how, url);
    kivHttpCleanup();
    kivtest::ExpectOneLineSaying(kivtest::ReadFile(tracePath), row);
}

INSTANTIATE_TEST_SUITE_P(Causes, TraceCause, testing::ValuesIn(Causes()),
                         [](const testing::TestParamInfo<TraceRow>& info) { return info.param.name; });

// A body the process has no memory left to hold fails its transfer, and the
// line says so. The transfer runs in a forked child whose address space is
// limited to what it already uses plus 256 MiB, so a body of 1 GiB cannot be
// held; the server stays in this process. A sanitizer's allocator does not
// fail softly when the address space runs out, so those builds skip.
TEST_F(Trace, ABodyPastTheMemoryLeftSaysNoMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator aborts when the address space runs out";
#endif
    kivtest::TestServer server;
    const std::string url = server.Url("/chunked?bytes=1073741824");
    // In the child: exits 0 once the transfer failed for want of memory.
    const auto transferInLimitedSpace = [&url] {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (256u << 20);
        const rlimit space{limit, limit};
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &space) != 0) std::_Exit(2);
        kivHttpStartup();
        const bool failed = kivGetHttpCode(Response(kivSyncGet(url.c_str())).get()) == 0;
        kivHttpCleanup();
        std::_Exit(failed ? 0 : 3);
    };
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(transferInLimitedSpace(), testing::ExitedWithCode(0), "");
    const TraceRow row{kivtest::TraceCause::NoMemory, "NoMemory", How::Blocking, nullptr,
                       {"kind=blocking"}};
    kivtest::ExpectOneLineSaying(kivtest::ReadFile(tracePath), row);
}

// A queued GET cancelled while its transfer runs, and a download stopped by
// the clean-up: the cancel's own line, then the transfer's.
TEST_F(Trace, CancelAndCleanUpSayWhoStoppedTheTransfer) {
    kivtest::TestServer server;
    const std::string slow = server.Url("/slow?ms=200&chunks=100");
    kivHttpStartup();
    const int queued = kivAsyncGet(slow.c_str(), &Count, 0);
    ASSERT_NE(queued, 0);
    const std::string path = dir.Path("stopped");
    ASSERT_NE(kivAsyncDownload(slow.c_str(), path.c_str(), &Count, 0), 0);
    ASSERT_TRUE(kivtest::SleepUntil([&] { return server.Hits("/slow") == 2; }, 10000));
    kivAsyncCancel(queued);
    kivHttpCleanup();
    const auto lines = TraceLines();
    const std::string id = "id=" + std::to_string(queued) + " ";
    ASSERT_EQ(Matching(lines, {"event=cancel kind=queued id=" + std::to_string(queued)}).size(), 1u)
        << kivtest::ReadFile(tracePath);
    const auto cancelled = Matching(lines, {"event=transfer kind=queued", id, "outcome=cancelled status=0 reason=cancelled"});
    const auto cleaned = Matching(lines, {"event=transfer kind=download", "outcome=cancelled status=0 reason=cleanup"});
    ASSERT_EQ(cancelled.size(), 1u) << kivtest::ReadFile(tracePath);
    ASSERT_EQ(cleaned.size(), 1u) << kivtest::ReadFile(tracePath);
    std::cout << cancelled[0] << "\n" << cleaned[0] << "\n";
    EXPECT_EQ(callbacks, 0);
}

TEST_F(Trace, RefusedCallsHaveALine) {
    kivHttpStartup();
    EXPECT_EQ(kivAsyncPost("http://127.0.0.1:1/", nullptr, 5, &Count, 0), 0);
    EXPECT_EQ(kivAsyncDownload("http://127.0.0.1:1/", nullptr, &Count, 0), 0);
    EXPECT_EQ(kivSyncGet(nullptr), nullptr);
    kivHttpCleanup();
    const auto lines = TraceLines();
    EXPECT_EQ(Matching(lines, {"event=refused kind=queued", "method=POST", "outcome=refused reason=bad-argument"}).size(), 1u);
    EXPECT_EQ(Matching(lines, {"event=refused kind=download", "reason=bad-argument"}).size(), 1u);
    EXPECT_EQ(Matching(lines, {"event=refused kind=blocking", "url=\"\" ", "reason=bad-argument"}).size(), 1u);
    EXPECT_EQ(lines.size(), 3u) << kivtest::ReadFile(tracePath);
}

// ---- nothing secret --------------------------------------------------------

TEST_F(Trace, NoCredentialCookieBodyOrForgedLineIsWritten) {
    std::atomic<int> serverPort{0};
    kivtest::TestServer server([&](httplib::Server& routes) {
        routes.Get("/to-credentials", [&](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://oscar:pw4th@127.0.0.1:" + std::to_string(serverPort) + "/text");
        });
    });
    serverPort = server.Port();
    const std::string port = std::to_string(server.Port());
    const std::string withUser = "http://alice:s3cret@127.0.0.1:" + port;
    kivHttpStartup();
    Response(kivSyncGet((withUser + "/cookie/set").c_str()));
    Response(kivSyncGet((withUser + "/cookie/echo").c_str()));
    Response(kivSyncPost((withUser + "/echo").c_str(), "postedbody", 10));
    // A credential in a redirect target, carried over a redirect, and in a
    // URL libcurl refuses to parse.
    Response(kivSyncGet((withUser + "/to-credentials").c_str()));
    Response(kivSyncGet(("http://bob:pw2nd@127.0.0.1:" + port + "/redirect").c_str()));
    Response(kivSyncGet("http://carol:pw3rd@[::1"));
    // A URL that tries to end the line and start another.
    Response(kivSyncGet((server.Url("/missing") + "\nlib=kivHttp event=transfer outcome=ok").c_str()));
    kivHttpCleanup();

    const std::string text = kivtest::ReadFile(tracePath);
    const auto lines = Lines(text);
    EXPECT_EQ(lines.size(), 7u) << text;
    for (const char* secret : {"alice", "s3cret", "bob", "pw2nd", "carol", "pw3rd", "oscar", "pw4th",
                               "a=1", "b=2",
                               "c=3", "postedbody", "hello, kivHttp"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }
    EXPECT_EQ(Matching(lines, {"url=http://127.0.0.1:" + port + "/cookie/set "}).size(), 1u) << text;
    EXPECT_EQ(Matching(lines, {"\\nlib=kivHttp event=transfer outcome=ok\""}).size(), 1u) << text;
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
}

// ---- off, destinations -----------------------------------------------------

TEST_F(Trace, OffCreatesNoFileAndAnUnopenableDestinationFailsNothing) {
    kivtest::TestServer server;
    const std::string url = server.Url("/text");
    for (const char* value : {static_cast<const char*>(nullptr), "", "/nonexistent-dir/kivhttp-trace.log"}) {
        if (value == nullptr) {
            ::unsetenv("KIVHTTP_TRACE");
        } else {
            ::setenv("KIVHTTP_TRACE", value, 1);
        }
        kivHttpStartup();
        Response got(kivSyncGet(url.c_str()));
        EXPECT_EQ(kivGetHttpCode(got.get()), 200);
        callbacks = 0;
        ASSERT_NE(kivAsyncGet(url.c_str(), &Count, 0), 0);
        ASSERT_TRUE(kivtest::PumpUntil([] { return callbacks == 1; }, 10000));
        kivHttpCleanup();
    }
    EXPECT_FALSE(kivtest::FileExists(tracePath));
    EXPECT_FALSE(kivtest::FileExists("/nonexistent-dir"));
}

TEST_F(Trace, AFileIsPrivateAndAppendedToAcrossStartUps) {
    kivtest::TestServer server;
    for (int round = 0; round < 2; ++round) {
        kivHttpStartup();
        Response(kivSyncGet(server.Url("/text").c_str()));
        kivHttpCleanup();
    }
    // Read at start-up only: a change while started is not seen.
    kivHttpStartup();
    ::setenv("KIVHTTP_TRACE", dir.Path("other.log").c_str(), 1);
    Response(kivSyncGet(server.Url("/text").c_str()));
    kivHttpCleanup();
    // Not started: nothing.
    Response(kivSyncGet(server.Url("/text").c_str()));
    struct stat info {};
    ASSERT_EQ(::stat(tracePath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(TraceLines().size(), 3u);
    EXPECT_FALSE(kivtest::FileExists(dir.Path("other.log")));
}

TEST_F(Trace, StandardErrorIsADestination) {
    kivtest::TestServer server;
    ::setenv("KIVHTTP_TRACE", "stderr", 1);
    testing::internal::CaptureStderr();
    kivHttpStartup();
    Response(kivSyncGet(server.Url("/text").c_str()));
    kivHttpCleanup();
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Matching(Lines(text), {"event=transfer kind=blocking", "status=200"}).size(), 1u) << text;
}

// ---- many threads ------------------------------------------------------------

TEST_F(Trace, DownloadsFromEightThreadsGiveWholeLines) {
    kivtest::TestServer server;
    const int each = kivtest::Scaled(25, 3);
    kivHttpStartup();
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                const std::string path = dir.Path("t" + std::to_string(t) + "-" + std::to_string(i));
                const std::string url = server.Url("/big?bytes=" + std::to_string(1000 + 97 * i));
                if (kivAsyncDownload(url.c_str(), path.c_str(), &Count, 0) != 0) ++started;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(started, 8 * each);
    ASSERT_TRUE(kivtest::PumpUntil([&] { return callbacks == 8 * each; }, 60000));
    kivHttpCleanup();
    // Every line whole: the keys of a download's line in their order, each
    // with its value, the time first and the timings last.
    const std::vector<std::string> keys = {
        "time", "lib", "event", "kind", "id", "method", "url", "outcome", "status", "curl",
        "curl_name", "remote", "http", "redirects", "bytes", "lookup_ms", "connect_ms", "tls_ms",
        "first_byte_ms", "total_ms"};
    const auto lines = TraceLines();
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(8 * each));
    for (const std::string& line : lines) {
        std::vector<std::string> seen;
        std::istringstream words(line);
        for (std::string word; words >> word;) {
            const std::size_t equals = word.find('=');
            ASSERT_NE(equals, std::string::npos) << line;
            ASSERT_LT(equals + 1, word.size()) << line;
            seen.push_back(word.substr(0, equals));
        }
        EXPECT_EQ(seen, keys) << line;
        EXPECT_EQ(Matching({line}, {"lib=kivHttp event=transfer kind=download", "outcome=ok status=200"}).size(), 1u)
            << line;
        EXPECT_EQ(line.substr(0, 5) + line.substr(28, 2), "time=Z ") << line;
        const std::size_t total = line.rfind(" total_ms=");
        EXPECT_EQ(line.size() - line.find('.', total), 4u) << line;
    }
}

}  // namespace
