// What a KIVHTTP_TRACE line says for each cause of a failed transfer, the
// same on every platform: each platform's trace test makes the cause happen
// with peers of its own and looks for these fragments in one line, beside
// the kind of transfer and any detail its TLS back-end words its own way.
#ifndef KIVTEST_TRACE_CAUSES_H
#define KIVTEST_TRACE_CAUSES_H

#include <string>
#include <vector>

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

// The name by which a host would ask for that host name; test names map it
// to nothing (tests/linux/in-hosts-namespace.sh) so that the lookup fails
// without leaving the machine.
inline const char* UnknownHostUrl() { return "http://nowhere.kivhttp-test.example/"; }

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
        return {"outcome=failed status=0 reason=body-cap curl=23 curl_name=CURLE_WRITE_ERROR",
                "bytes=2147"};
    case TraceCause::NoMemory:
        // A body in memory that the process has no room left for.
        return {"outcome=failed status=0 reason=no-memory curl=23 curl_name=CURLE_WRITE_ERROR"};
    }
    return {};
}

// A body past the library's cap on one held in memory, which announces no
// size: the cap is met while it arrives. Served as /chunked?bytes=N.
inline const char* PastTheBodyCap() { return "2147483648"; }

}  // namespace kivtest

#endif
