/*
 * Turns transfer, cancel and refusal events into single logfmt lines and writes each one whole to
 * the destination named by KIVHTTP_TRACE. Each hook first checks TraceOn, then builds a Line that
 * Begin opens with time, library, event, kind and id, adds further keys through LogfmtValue, and
 * hands it to Write, which holds outputLock only for the write itself. OpenTrace installs the
 * destination before raising traceOn, and CloseTrace lowers traceOn before removing it, so a line
 * that passed the check finds either a live output or null. User information is cut from URLs, and
 * its text is scrubbed from libcurl's error details. Every hook catches all exceptions, so a
 * failure to trace never reaches the transfer.
 */
#include "Http/Base/Trace/Trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/Platform.h"

namespace Http {
namespace Base {

// Relaxed is enough: Write checks output again under the lock, so a stale true only costs building
// a line that is then dropped.
std::atomic<bool> traceOn{false};

namespace {

// Guards the destination: a line is written whole under it, so lines from
// many threads never interleave, and closing waits for a line being
// written.
std::mutex outputLock;
// Null while the trace is closed; changed only by ReplaceOutput, under outputLock.
platform::TraceOutput* output = nullptr;

const char* KindName(TraceKind kind) {
    switch (kind) {
    case TraceKind::Blocking: return "blocking";
    case TraceKind::BlockingDownload: return "blocking-download";
    case TraceKind::Queued: return "queued";
    case TraceKind::Download: return "download";
    }
    // Reached only for a value outside the four enumerators.
    return "?";
}

// UTC with milliseconds, from the civil calendar by hand: gmtime is not
// thread-safe and its safe forms differ between systems.
std::string Now() {
    using namespace std::chrono;
    const long long ms =
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // Division truncates toward zero, so a time before the epoch is corrected below: ms = -1 gives
    // days 0 and inDay -1, which becomes days -1 and inDay 86399999, that is
    // 1969-12-31T23:59:59.999Z.
    long long days = ms / 86400000;
    long long inDay = ms % 86400000;
    if (inDay < 0) {
        inDay += 86400000;
        --days;
    }
    // Howard Hinnant's civil_from_days.
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    // Worked through for days 0: z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so month 1,
    // day 1 and year 369 + 1600 + 1 = 1970.
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", year,
                  month, day, inDay / 3600000, inDay / 60000 % 60, inDay / 1000 % 60,
                  inDay % 1000);
    return text;
}

// The user-information part of a URL ("user:password@"), as [begin, end)
// offsets; empty when it has none. Text rules, not libcurl's parser, so
// that a URL libcurl refuses is redacted too.
std::pair<std::size_t, std::size_t> UserInfo(const std::string& url) {
    std::size_t authority = 0;
    const std::size_t scheme = url.find("://");
    if (scheme != std::string::npos && url.find_first_of("/?#") > scheme) authority = scheme + 3;
    std::size_t end = url.find_first_of("/?#", authority);
    if (end == std::string::npos) end = url.size();
    const std::size_t at = url.rfind('@', end == 0 ? 0 : end - 1);
    // The pair {0, 0} is the empty result, which RedactUrl leaves alone.
    if (at == std::string::npos || at < authority || at >= end) return {0, 0};
    return {authority, at + 1};
}

void Scrub(std::string& text, const std::string& secret) {
    // An empty string is found at every offset, so it would never stop being replaced.
    if (secret.empty()) return;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at)) {
        text.replace(at, secret.size(), "***");
        // The search resumes after the inserted "***", so a secret that could match inside the
        // replacement cannot be matched again.
        at += 3;
    }
}

struct Line {
    std::string text;

    void Add(const char* key, const std::string& value) {
        if (!text.empty()) text += ' ';
        text += key;
        text += '=';
        text += LogfmtValue(value);
    }
    // Digits and a minus sign are always written bare.
    void Add(const char* key, long long value) { Add(key, std::to_string(value)); }
    // Takes libcurl's microsecond counts: 12345 is written as 12.345.
    void AddMilliseconds(const char* key, curl_off_t microseconds) {
        char number[40];
        std::snprintf(number, sizeof number, "%lld.%03lld",
                      static_cast<long long>(microseconds / 1000),
                      static_cast<long long>(microseconds % 1000));
        Add(key, number);
    }
};

// Every line starts with these five keys in this order, so lines sort and filter the same way.
Line Begin(const char* event, TraceKind kind, RequestId id) {
    Line line;
    line.Add("time", Now());
    line.Add("lib", "kivHttp");
    line.Add("event", event);
    line.Add("kind", KindName(kind));
    line.Add("id", id);
    return line;
}

// The newline is added before the lock is taken, so only the write itself is held. A line built
// while CloseTrace ran finds output null and is dropped.
void Write(Line& line) {
    line.text += '\n';
    std::lock_guard<std::mutex> held(outputLock);
    if (output != nullptr) platform::WriteTraceLine(output, line.text.data(), line.text.size());
}

std::string Info(CURL* easy, CURLINFO what) {
    char* value = nullptr;
    // A failed query and an absent value both come back empty; callers treat empty as "nothing to
    // show".
    if (curl_easy_getinfo(easy, what, &value) != CURLE_OK || value == nullptr) return {};
    return value;
}

long InfoLong(CURL* easy, CURLINFO what) {
    long value = 0;
    // Zero on failure, so a field the handle cannot report is printed as 0.
    return curl_easy_getinfo(easy, what, &value) == CURLE_OK ? value : 0;
}

curl_off_t InfoOff(CURL* easy, CURLINFO what) {
    curl_off_t value = 0;
    return curl_easy_getinfo(easy, what, &value) == CURLE_OK ? value : 0;
}

const char* HttpVersion(long version) {
    switch (version) {
    case CURL_HTTP_VERSION_1_0: return "1.0";
    case CURL_HTTP_VERSION_1_1: return "1.1";
    case CURL_HTTP_VERSION_2_0: return "2";
    case CURL_HTTP_VERSION_3: return "3";
    // This also covers the 0 that InfoLong returns on failure; the caller then leaves out the http
    // key altogether.
    default: return nullptr;
    }
}

// The library's own word for why a transfer did not end well, where it
// refused or stopped it itself; empty where libcurl's code says it all.
std::string Reason(const TransferFacts& facts) {
    // The checks run in order: without an easy handle the reason is always no-memory, before any
    // refusal word; a finished transfer with neither gives empty.
    if (facts.easy == nullptr) return "no-memory";
    if (facts.refused != nullptr) return facts.refused;
    return facts.finished ? "" : "cancelled";
}

}  // namespace

std::string LogfmtValue(const std::string& value) {
    // An empty value is never bare, so a key is never followed by nothing.
    bool bare = !value.empty();
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // Space and control bytes, DEL and every non-ASCII byte, as well as quote, '=' and
        // backslash, force quoting.
        if (byte <= 0x20 || byte >= 0x7F || c == '"' || c == '=' || c == '\\') bare = false;
    }
    if (bare) return value;
    std::string quoted = "\"";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\n': quoted += "\\n"; break;
        case '\r': quoted += "\\r"; break;
        case '\t': quoted += "\\t"; break;
        default:
            // Bytes are escaped one at a time, so a UTF-8 "é" is written as \xC3\xA9.
            if (byte < 0x20 || byte >= 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
                quoted += escaped;
            } else {
                quoted += c;
            }
        }
    }
    return quoted + "\"";
}

std::string RedactUrl(const char* url) {
    if (url == nullptr) return {};
    std::string text = url;
    const auto user = UserInfo(text);
    if (user.second > user.first) text.erase(user.first, user.second - user.first);
    return text;
}

namespace {

// Puts `next` in place of the current output, which is closed once no
// line can be writing to it, and ends any clean-up's marking.
void ReplaceOutput(platform::TraceOutput* next) noexcept {
    platform::TraceOutput* old = nullptr;
    {
        std::lock_guard<std::mutex> held(outputLock);
        old = output;
        output = next;
    }
    // The close happens outside the lock, and after the swap, so no Write can still hold the old
    // output.
    platform::CloseTraceOutput(old);
}

}  // namespace

void OpenTrace() noexcept {
    const char* destination = std::getenv("KIVHTTP_TRACE");
    platform::TraceOutput* opened = nullptr;
    if (destination != nullptr && *destination != '\0') {
        opened = platform::OpenTraceOutput(destination);
    }
    // An unset or empty variable, or a failed open, still replaces any earlier output, here with
    // null, and leaves the flag false.
    ReplaceOutput(opened);
    traceOn.store(opened != nullptr, std::memory_order_relaxed);
}

void CloseTrace() noexcept {
    // The flag is lowered first, so no new line is built; a line already past the check finds null
    // below.
    traceOn.store(false, std::memory_order_relaxed);
    ReplaceOutput(nullptr);
}

void TraceTransfer(const TransferFacts& facts) noexcept {
    if (!TraceOn()) return;
    try {
        Line line = Begin("transfer", facts.kind, facts.id);
        // A null URL is traced as an empty one.
        const std::string url = facts.url != nullptr ? facts.url : "";
        line.Add("method", facts.post ? "POST" : "GET");
        line.Add("url", RedactUrl(url.c_str()));
        const std::string finalUrl =
            facts.easy != nullptr ? Info(facts.easy, CURLINFO_EFFECTIVE_URL) : std::string();
        // Cancellation takes precedence over the status: a finished transfer with status 0 is
        // "failed", even if libcurl returned CURLE_OK.
        line.Add("outcome", !facts.finished ? "cancelled" : facts.status != 0 ? "ok" : "failed");
        line.Add("status", facts.status);
        const std::string reason = Reason(facts);
        if (!reason.empty()) line.Add("reason", reason);
        // A transfer stopped midway has no result of libcurl's to show.
        if (facts.finished) {
            line.Add("curl", static_cast<long long>(facts.result));
            line.Add("curl_name", CurlCodeName(facts.result));
        }
        // libcurl leaves its buffer empty for some failures (a malformed
        // URL): its general text for the code says more than nothing.
        const bool hasText = facts.errorText != nullptr && facts.errorText[0] != '\0';
        if (facts.finished && (hasText || facts.result != CURLE_OK)) {
            // Trailing CR and LF are stripped so that the detail is not quoted just for its line
            // ending.
            std::string detail = hasText ? facts.errorText : curl_easy_strerror(facts.result);
            while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
                detail.pop_back();
            }
            // libcurl may quote a URL or its host; no credential goes with it.
            for (const std::string* from : {&url, &finalUrl}) {
                const auto user = UserInfo(*from);
                if (user.second > user.first + 1) {
                    Scrub(detail, from->substr(user.first, user.second - user.first - 1));
                }
            }
            line.Add("detail", detail);
        }
        if (facts.easy != nullptr) {
            CURL* easy = facts.easy;
            // Present only when the effective URL differs from the requested one, as after a
            // redirect.
            if (!finalUrl.empty() && finalUrl != url) line.Add("target", RedactUrl(finalUrl.c_str()));
            const std::string ip = Info(easy, CURLINFO_PRIMARY_IP);
            if (!ip.empty()) {
                const long port = InfoLong(easy, CURLINFO_PRIMARY_PORT);
                // An address with ':' is IPv6 and is bracketed: "::1" on port 443 is written as
                // [::1]:443.
                line.Add("remote", (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" +
                                       std::to_string(port));
            }
            if (const char* version = HttpVersion(InfoLong(easy, CURLINFO_HTTP_VERSION))) {
                line.Add("http", version);
            }
            line.Add("redirects", InfoLong(easy, CURLINFO_REDIRECT_COUNT));
            line.Add("bytes", static_cast<long long>(InfoOff(easy, CURLINFO_SIZE_DOWNLOAD_T)));
            line.AddMilliseconds("lookup_ms", InfoOff(easy, CURLINFO_NAMELOOKUP_TIME_T));
            line.AddMilliseconds("connect_ms", InfoOff(easy, CURLINFO_CONNECT_TIME_T));
            line.AddMilliseconds("tls_ms", InfoOff(easy, CURLINFO_APPCONNECT_TIME_T));
            line.AddMilliseconds("first_byte_ms", InfoOff(easy, CURLINFO_STARTTRANSFER_TIME_T));
            line.AddMilliseconds("total_ms", InfoOff(easy, CURLINFO_TOTAL_TIME_T));
        }
        Write(line);
    } catch (...) {
        // Out of memory: the line is lost, never the transfer.
    }
}

void TraceRefused(TraceKind kind, bool post, const char* url, const char* reason) noexcept {
    if (!TraceOn()) return;
    try {
        // Id 0, since nothing was queued that could carry one.
        Line line = Begin("refused", kind, 0);
        line.Add("method", post ? "POST" : "GET");
        line.Add("url", RedactUrl(url));
        line.Add("outcome", "refused");
        line.Add("reason", reason);
        Write(line);
    } catch (...) {
    }
}

void TraceCancel(TraceKind kind, RequestId id) noexcept {
    if (!TraceOn()) return;
    try {
        // The line carries only the five keys from Begin.
        Line line = Begin("cancel", kind, id);
        Write(line);
    } catch (...) {
    }
}

}  // namespace Base
}  // namespace Http
