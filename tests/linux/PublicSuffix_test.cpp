// The cookie store refuses a cookie that a site sets for a public suffix
// (Domain=github.io, Domain=co.uk): libcurl checks it against the
// public-suffix list. Without that check one hostile site could plant a
// cookie that every other site under the suffix receives, since every
// transfer shares the store while the library is started.
//
// The sites are names mapped to 127.0.0.1 by a hosts file of the test's
// own, bound over /etc/hosts in a private mount namespace
// (tests/linux/in-hosts-namespace.sh, as root), so no query leaves the
// machine; run any other way, the tests skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kivHttp.h"
#include "kivtest/ApiHelpers.h"
#include "kivtest/TestServer.h"

namespace {

using kivtest::BodyOf;
using kivtest::Response;

class PublicSuffix : public testing::Test {
protected:
    void SetUp() override {
        const char* mapped = std::getenv("KIV_TEST_HOSTS_MAPPED");
        if (mapped == nullptr || std::string(mapped) != "1") {
            GTEST_SKIP() << "the test names are not mapped to 127.0.0.1: run through ctest "
                            "(tests/linux/in-hosts-namespace.sh, as root)";
        }
        // /cookie/domain?name=N&domain=D: sets N=1 for the domain D.
        server = std::make_unique<kivtest::TestServer>([](httplib::Server& s) {
            s.Get("/cookie/domain", [](const httplib::Request& req, httplib::Response& res) {
                res.set_header("Set-Cookie", req.get_param_value("name") + "=1; Domain=" +
                                                 req.get_param_value("domain") + "; Path=/");
                res.set_content("set", "text/plain");
            });
        });
        kivHttpStartup();  // one shared cookie store for every transfer
    }
    void TearDown() override { kivHttpCleanup(); }

    std::string Url(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(server->Port()) + path;
    }

    // Host `from` sets the cookie `name` for `domain`; what host `to` is sent.
    std::string CookieSentTo(const std::string& from, const std::string& name,
                             const std::string& domain, const std::string& to) {
        Response set(kivSyncGet(Url(from, "/cookie/domain?name=" + name + "&domain=" + domain).c_str()));
        EXPECT_EQ(kivGetHttpCode(set.get()), 200) << from;
        Response echo(kivSyncGet(Url(to, "/cookie/echo").c_str()));
        EXPECT_EQ(kivGetHttpCode(echo.get()), 200) << to;
        return BodyOf(echo.get());
    }

    std::unique_ptr<kivtest::TestServer> server;
};

// The names resolve, and a cookie for a registrable domain reaches its
// sibling host: the refusals below are the list's doing, not the setup's.
TEST_F(PublicSuffix, ACookieForARegistrableDomainReachesItsOtherHosts) {
    if (IsSkipped()) return;
    EXPECT_EQ(CookieSentTo("www.kivhttp-test.example", "shared", "kivhttp-test.example",
                           "api.kivhttp-test.example"),
              "shared=1");
}

TEST_F(PublicSuffix, ACookieForGithubIoIsNotSentToAnotherSite) {
    if (IsSkipped()) return;
    const std::string sent = CookieSentTo("hostile.github.io", "planted", "github.io",
                                          "victim.github.io");
    EXPECT_EQ(sent.find("planted"), std::string::npos) << sent;
    // Not kept for the site that set it either: the cookie was refused.
    Response echo(kivSyncGet(Url("hostile.github.io", "/cookie/echo").c_str()));
    EXPECT_EQ(BodyOf(echo.get()).find("planted"), std::string::npos);
}

TEST_F(PublicSuffix, ACookieForCoUkIsNotSentToAnotherSite) {
    if (IsSkipped()) return;
    const std::string sent = CookieSentTo("hostile.co.uk", "planted", "co.uk", "victim.co.uk");
    EXPECT_EQ(sent.find("planted"), std::string::npos) << sent;
}

}  // namespace
