// What a KIVHTTP_TRACE line says for each cause of a failed transfer, the
// same on every platform, and the rows of a table of causes: each
// platform's trace test makes the causes happen with peers of its own and
// looks for these fragments in one line, beside the kind of transfer and
// any detail its TLS back-end words its own way.
#ifndef KIVTEST_TRACE_CAUSES_H
#define KIVTEST_TRACE_CAUSES_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "kivtest/RawServer.h"
#include "kivtest/TestServer.h"

namespace kivtest {

enum class TraceCause {
    Success,
    RefusedConnection,
    UnknownName,
    UntrustedCertificate,
    TimeOut,
    RefusedScheme,
    RedirectToPlainHttp,
    BodyCap,
    NoMemory,
};

inline std::vector<std::string> TraceSays(TraceCause cause) {
    switch (cause) {
    case TraceCause::Success:
        return {"event=transfer", "method=GET", "outcome=ok status=200 curl=0 curl_name=CURLE_OK",
                "remote=127.0.0.1:", "http=1.1", "redirects=0"};
    case TraceCause::RefusedConnection:
        return {"outcome=failed status=0 curl=7 curl_name=CURLE_COULDNT_CONNECT",
                "detail=\"Failed to connect to 127.0.0.1 port"};
    case TraceCause::UnknownName:
        return {"outcome=failed status=0 curl=6 curl_name=CURLE_COULDNT_RESOLVE_HOST",
                "detail=\"Could not resolve host: nowhere.kivhttp-test.example\""};
    case TraceCause::UntrustedCertificate:
        return {"outcome=failed status=0 curl=60 curl_name=CURLE_PEER_FAILED_VERIFICATION"};
    case TraceCause::TimeOut:
        // The library's 15 s limit on a whole transfer.
        return {"outcome=failed status=0 curl=28 curl_name=CURLE_OPERATION_TIMEDOUT",
                "detail=\"Operation timed out after 150"};
    case TraceCause::RefusedScheme:
        return {"outcome=failed status=0 reason=scheme curl=1",
                "curl_name=CURLE_UNSUPPORTED_PROTOCOL", "bytes=0"};
    case TraceCause::RedirectToPlainHttp:
        return {"outcome=failed status=0 reason=downgrade curl=1 curl_name=CURLE_UNSUPPORTED_PROTOCOL",
                "target=http://127.0.0.1:", "redirects=1"};
    case TraceCause::BodyCap:
        return {"outcome=failed status=0 reason=body-cap curl=23 curl_name=CURLE_WRITE_ERROR"};
    case TraceCause::NoMemory:
        // A body in memory that the process has no room left for.
        return {"outcome=failed status=0 reason=no-memory curl=23 curl_name=CURLE_WRITE_ERROR"};
    }
    return {};
}

enum class TraceHow { Blocking, Queued, Download };

// What a row's peers are kept in until its transfer has ended.
using TracePeers = std::vector<std::shared_ptr<void>>;

// One row of a table of causes.
struct TraceRow {
    TraceCause cause;
    const char* name;
    TraceHow how;
    // Starts the peer (kept in `peers`) and gives the URL; empty skips the
    // row, with `skip` saying why.
    std::function<std::string(TracePeers& peers, std::string& skip)> url;
    // What the row's line says beside the cause itself: its kind, and
    // details in the platform's own words.
    std::vector<std::string> alsoSays = {};
};

// Names the row in test names and failures, not its bytes.
inline void PrintTo(const TraceRow& row, std::ostream* out) { *out << row.name; }

// A test server's `path` (its routes), the server kept in `peers`.
inline std::string Served(TracePeers& peers, const std::string& path) {
    auto server = std::make_shared<TestServer>();
    peers.push_back(server);
    return server->Url(path);
}

// The rows every platform makes happen the same way, with the test servers
// (each platform's own, with the same interface): success, the time-out,
// the body cap, and the unknown name, which runs only inside
// tests/linux/in-hosts-namespace.sh, where the lookup never leaves the
// machine.
inline std::vector<TraceRow> SharedTraceRows() {
    return {
        {TraceCause::Success, "Success", TraceHow::Queued,
         [](TracePeers& peers, std::string&) { return Served(peers, "/text"); },
         {"kind=queued", "bytes=14"}},
        {TraceCause::UnknownName, "UnknownName", TraceHow::Blocking,
         [](TracePeers&, std::string& skip) -> std::string {
             if (std::getenv("KIV_TEST_HOSTS_MAPPED") == nullptr) {
                 skip = "runs inside tests/linux/in-hosts-namespace.sh";
                 return {};
             }
             return "http://nowhere.kivhttp-test.example/";
         },
         {"kind=blocking"}},
        {TraceCause::TimeOut, "TimeOut", TraceHow::Queued,
         [](TracePeers& peers, std::string&) {
             auto server = std::make_shared<RawServer>(RawServer::Silent());
             peers.push_back(server);
             return server->Url("/silent");
         }},
        // Announced past the cap, and refused for that at its first bytes,
        // however fast or slow they come (a 32-bit process included, which
        // could not hold 2 GiB anyway).
        {TraceCause::BodyCap, "BodyCap", TraceHow::Queued,
         [](TracePeers& peers, std::string&) { return Served(peers, "/big?bytes=2147483648"); }},
    };
}

// The lines of `trace` with everything `row` must say.
inline std::vector<std::string> LinesSaying(const std::string& trace, const TraceRow& row) {
    std::vector<std::string> fragments = TraceSays(row.cause);
    fragments.insert(fragments.end(), row.alsoSays.begin(), row.alsoSays.end());
    std::vector<std::string> found;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const std::string& fragment : fragments) all = all && line.find(fragment) != std::string::npos;
        if (all) found.push_back(line);
    }
    return found;
}

// A row's verdict, the same on every platform: exactly one line of `trace`
// says what `row` must, and it is shown in the log. A failure returns from
// this function only, so a test calls it last.
inline void ExpectOneLineSaying(const std::string& trace, const TraceRow& row) {
    const std::vector<std::string> found = LinesSaying(trace, row);
    ASSERT_EQ(found.size(), 1u) << trace;
    std::cout << found[0] << "\n";
}

}  // namespace kivtest

#endif
