#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "Http/Base/RequestId.h"

namespace Http {
namespace Base {

// The opt-in trace: one logfmt line per finished transfer, per cancel and
// per refused call, for hosts (and their users) that see only status 0.
// KIVHTTP_TRACE is read by the kivHttpStartup that starts the library, and
// the destination it names stays open until the kivHttpCleanup after it;
// nothing outside those two calls reads it or can choose where lines go.
// Unset or empty, or a destination that cannot be opened: every hook below
// costs one relaxed load and a branch, and nothing is written.

enum class TraceKind { Blocking, BlockingDownload, Queued, Download };

extern std::atomic<bool> traceOn;
inline bool TraceOn() { return traceOn.load(std::memory_order_relaxed); }

// Both at start-up and clean-up only, which the host never overlaps with
// other calls; the lines themselves may come from any thread meanwhile.
void OpenTrace() noexcept;
void CloseTrace() noexcept;

// What a transfer's line is made of, besides what its easy handle holds.
struct TransferFacts {
    TraceKind kind;
    RequestId id;
    bool post;
    const char* url;
    CURL* easy;            // null when none could be made
    CURLcode result;
    bool finished;         // false: cancelled (or stopped by the clean-up)
    std::int32_t status;
    // The transfer's word for why the library stopped it (for one not
    // finished) or refused it (what arrived, or a scheme by its rules), or
    // null.
    const char* refused;
    const char* errorText;  // libcurl's CURLOPT_ERRORBUFFER
};
void TraceTransfer(const TransferFacts& facts) noexcept;
// A call refused before anything was queued or started; `reason` is one
// word, e.g. "no-thread".
void TraceRefused(TraceKind kind, bool post, const char* url, const char* reason) noexcept;
void TraceCancel(TraceKind kind, RequestId id) noexcept;

// What the lines are made with, for the tests.
std::string RedactUrl(const char* url);
// `value` as a logfmt value: bare when it can be, quoted with C escapes
// otherwise, so that no value can end a line or fake a key.
std::string LogfmtValue(const std::string& value);
const char* CurlCodeName(CURLcode code);

}  // namespace Base
}  // namespace Http
