// URLs of schemes other than http and https, given directly or reached by a
// redirect. libcurl knows many (file, ftp, gopher, telnet, dict, smtp...),
// with which a URL from an untrusted source could read local files or send
// raw bytes to any port. None is used: status 0, nothing read, nothing
// sent, no file written, by every way in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivHttp.h"
#include "kivtest/ApiHelpers.h"
#include "kivtest/kivtest.h"

namespace {

using kivtest::BodyOf;
using kivtest::Response;

struct Completion {
    int userData;
    int code;
    std::string body;
};
std::vector<Completion> completions;

void KIV_CALL Record(kivHttpResponse* response, int userData) {
    completions.push_back({userData, kivGetHttpCode(response), BodyOf(response)});
    kivFreeHttp(response);
}

const char* const kSchemes[] = {"file", "ftp",  "gopher", "telnet", "dict", "smtp", "imap",
                                "pop3", "ldap", "mqtt",   "rtsp",   "scp",  "sftp", "tftp"};

class HostileScheme : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        completions.clear();
        kivHttpStartup();
    }
    void TearDown() override {
        kivHttpCleanup();
        kivtest::PumpFor(10);
    }

    // Every way in, each expected to give status 0 and an empty body, and
    // to leave `path` unwritten.
    void ExpectRefusedEveryWayIn(const std::string& url) {
        const std::string path = dir.Path("target");
        Response get(kivSyncGet(url.c_str()));
        EXPECT_EQ(kivGetHttpCode(get.get()), 0) << "kivSyncGet";
        EXPECT_EQ(BodyOf(get.get()), "") << "kivSyncGet";
        Response post(kivSyncPost(url.c_str(), "data", 4));
        EXPECT_EQ(kivGetHttpCode(post.get()), 0) << "kivSyncPost";
        Response download(kivSyncDownload(url.c_str(), path.c_str()));
        EXPECT_EQ(kivGetHttpCode(download.get()), 0) << "kivSyncDownload";
        EXPECT_FALSE(kivtest::FileExists(path)) << "kivSyncDownload";

        ASSERT_NE(kivAsyncGet(url.c_str(), &Record, 1), 0);
        ASSERT_NE(kivAsyncPost(url.c_str(), "data", 4, &Record, 2), 0);
        ASSERT_NE(kivAsyncDownload(url.c_str(), path.c_str(), &Record, 3), 0);
        ASSERT_TRUE(kivtest::PumpUntil([] { return completions.size() == 3; }, 20000));
        for (const Completion& c : completions) {
            EXPECT_EQ(c.code, 0) << "way " << c.userData;
            EXPECT_EQ(c.body, "") << "way " << c.userData;
        }
        EXPECT_FALSE(kivtest::FileExists(path)) << "kivAsyncDownload";
    }

    // Whether anything but `marker` connected to `peer`: a plain request
    // made last is accepted after every earlier connection, so when it has
    // been answered the count is complete.
    static int ConnectionsBeforeAMarker(const kivtest::RawServer& peer) {
        Response marker(kivSyncGet(peer.Url("/marker").c_str()));
        EXPECT_EQ(kivGetHttpCode(marker.get()), 200);
        return peer.Accepted() - 1;
    }

    kivtest::TempDir dir;
};

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST_P(HostileScheme, IsRefusedWithoutAByteSentOrRead) {
    const std::string scheme = GetParam();
    kivtest::RawServer peer(kivtest::RawServer::Script(kOk));
    const std::string url = scheme == "file"
                                ? std::string("file:///etc/passwd")
                                : scheme + "://127.0.0.1:" + std::to_string(peer.Port()) + "/x";
    ExpectRefusedEveryWayIn(url);
    EXPECT_EQ(ConnectionsBeforeAMarker(peer), 0);
}

TEST_P(HostileScheme, RedirectToItIsNotFollowed) {
    const std::string scheme = GetParam();
    kivtest::RawServer peer(kivtest::RawServer::Script(kOk));
    const std::string target = scheme == "file"
                                   ? std::string("file:///etc/passwd")
                                   : scheme + "://127.0.0.1:" + std::to_string(peer.Port()) + "/x";
    kivtest::RawServer redirector(kivtest::RawServer::Script(
        "HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n", false));
    ExpectRefusedEveryWayIn(redirector.Url("/"));
    EXPECT_EQ(ConnectionsBeforeAMarker(peer), 0);
}

INSTANTIATE_TEST_SUITE_P(Schemes, HostileScheme, testing::ValuesIn(kSchemes),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace
