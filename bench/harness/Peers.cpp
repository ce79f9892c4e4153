/*
 * Implements the contenders that the rows time against each other: the library's blocking and
 * queued calls, libcurl driven directly with the library's options, and an httplib client. Each
 * contender makes settings.n requests, or a given count, and counts responses with the wrong
 * status or body size. It reports those through Fail and returns requests per second over the
 * block. The raw side's share handle exists only after RawStartup, and RawEasy attaches it to each
 * easy handle it makes from then on. The shared callbacks pass their results to callers through
 * queueBlock, downloadState and cancelledCallbacks, which change while Pump runs the loop.
 */
#include "Peers.h"

#include <httplib.h>

#include <cstdio>
#include <mutex>

#include "Harness.h"

namespace kivbench {

// ---- raw libcurl with the library's options -------------------------------------

// The same share handle set-up as the library's (DNS, cookies, TLS
// sessions, one mutex per kind) and the same options on every easy handle,
// CURLOPT_NOSIGNAL included: without it libcurl swaps its own SIGPIPE
// handler in and out around its work, rt_sigaction system calls on every
// request that the library does not make.
// As with the library, the share handle (and with it the cookie engine)
// exists only from RawStartup on: rows 1 and P run before both start-ups,
// when neither side shares anything.
CURLSH* rawShare = nullptr;

namespace {

// One mutex per kind of shared data, indexed by curl_lock_data, so a DNS lookup never waits on a
// cookie update.
std::mutex rawShareLocks[CURL_LOCK_DATA_LAST];

void RawLock(CURL*, curl_lock_data data, curl_lock_access, void*) { rawShareLocks[data].lock(); }
void RawUnlock(CURL*, curl_lock_data data, void*) { rawShareLocks[data].unlock(); }

}  // namespace

void RawStartup() {
    rawShare = curl_share_init();
    curl_share_setopt(rawShare, CURLSHOPT_LOCKFUNC, &RawLock);
    curl_share_setopt(rawShare, CURLSHOPT_UNLOCKFUNC, &RawUnlock);
    curl_share_setopt(rawShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(rawShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(rawShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

// Returning the full byte count tells libcurl that everything was consumed; a smaller return would
// make it abort the transfer.
std::size_t AppendTo(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

std::size_t WriteTo(char* data, std::size_t size, std::size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<std::FILE*>(file));
}

CURL* RawEasy(const std::string& url, RawBuffers* buffers) {
    CURL* easy = curl_easy_init();
    if (rawShare != nullptr) {
        curl_easy_setopt(easy, CURLOPT_SHARE, rawShare);
        // An empty file name turns the cookie engine on without reading any file, so cookies pass
        // through the share handle.
        curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    }
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 15L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // Without buffers, libcurl's own defaults handle the headers and the body.
    if (buffers != nullptr) {
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &AppendTo);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &buffers->headers);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &AppendTo);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &buffers->body);
    }
    return easy;
}

long RawCode(CURL* easy) {
    long code = 0;
    // Stays 0 when no response arrived, which every caller counts as bad.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

// ---- contenders of the request-rate pairs ----------------------------------------

double KivBlockingGets(const std::string& url, long expect) {
    int bad = 0;
    const std::int64_t start = NowNs();
    // The clock covers each call, its check and the free: 500 requests in 0.25 s give 2000 per
    // second.
    for (int i = 0; i < settings.n; ++i) {
        kivHttpResponse* response = kivSyncGet(url.c_str());
        if (kivGetHttpCode(response) != 200 || kivGetHttpBodyLen(response) != expect) ++bad;
        kivFreeHttp(response);
    }
    const double seconds = SecondsSince(start);
    if (bad != 0) Fail("kivSyncGet: " + std::to_string(bad) + " bad responses");
    return settings.n / seconds;
}

double KivBlockingPosts(const std::string& url, const std::string& data) {
    int bad = 0;
    const std::int64_t start = NowNs();
    for (int i = 0; i < settings.n; ++i) {
        kivHttpResponse* response =
            kivSyncPost(url.c_str(), data.data(), static_cast<int>(data.size()));
        // The POST target answers with a two-byte body, the same "ok" that RawFreshPosts compares
        // exactly.
        if (kivGetHttpCode(response) != 200 || kivGetHttpBodyLen(response) != 2) ++bad;
        kivFreeHttp(response);
    }
    const double seconds = SecondsSince(start);
    if (bad != 0) Fail("kivSyncPost: " + std::to_string(bad) + " bad responses");
    return settings.n / seconds;
}

QueueBlock queueBlock;

void KIV_CALL OnQueued(kivHttpResponse* response, int) {
    if (kivGetHttpCode(response) != 200 || kivGetHttpBodyLen(response) != queueBlock.expect) {
        ++queueBlock.bad;
    }
    kivFreeHttp(response);
    // Counted whether the response was bad or not, so Pump's test ends once every queued request
    // has come back.
    ++queueBlock.done;
}

double KivQueuedGets(const std::string& url, long expect, int count) {
    if (count <= 0) count = settings.n;
    // Reset before queuing, because the callbacks for this block write into it.
    queueBlock = QueueBlock{0, 0, expect};
    const std::int64_t start = NowNs();
    for (int i = 0; i < count; ++i) {
        // Every request is queued before the loop runs, so the library holds the whole burst at
        // once; the index passes through as the callback's int.
        if (kivAsyncGet(url.c_str(), &OnQueued, i) == 0) Fail("kivAsyncGet refused");
    }
    Pump([count] { return queueBlock.done >= count; });
    const double seconds = SecondsSince(start);
    if (queueBlock.bad != 0) Fail("kivAsyncGet: " + std::to_string(queueBlock.bad) + " bad");
    return count / seconds;
}

double RawFreshGets(const std::string& url, long expect) {
    int bad = 0;
    const std::int64_t start = NowNs();
    for (int i = 0; i < settings.n; ++i) {
        RawBuffers buffers;
        CURL* easy = RawEasy(url, &buffers);
        // A new easy handle for each request has no earlier connection to reuse, so each GET pays
        // for its own connection set-up.
        curl_easy_perform(easy);
        if (RawCode(easy) != 200 || static_cast<long>(buffers.body.size()) != expect) ++bad;
        curl_easy_cleanup(easy);
    }
    const double seconds = SecondsSince(start);
    if (bad != 0) Fail("raw fresh GET: " + std::to_string(bad) + " bad");
    return settings.n / seconds;
}

double RawFreshPosts(const std::string& url, const std::string& data) {
    int bad = 0;
    const std::int64_t start = NowNs();
    for (int i = 0; i < settings.n; ++i) {
        RawBuffers buffers;
        CURL* easy = RawEasy(url, &buffers);
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
        curl_easy_perform(easy);
        if (RawCode(easy) != 200 || buffers.body != "ok") ++bad;
        curl_easy_cleanup(easy);
    }
    const double seconds = SecondsSince(start);
    if (bad != 0) Fail("raw fresh POST: " + std::to_string(bad) + " bad");
    return settings.n / seconds;
}

int RawGetsOn(CURL* easy, RawBuffers& buffers, int count, long expect) {
    int bad = 0;
    for (int i = 0; i < count; ++i) {
        // Cleared each time because AppendTo only appends.
        buffers.headers.clear();
        buffers.body.clear();
        curl_easy_perform(easy);
        if (RawCode(easy) != 200 || static_cast<long>(buffers.body.size()) != expect) ++bad;
    }
    return bad;
}

double RawReusedGets(const std::string& url, long expect) {
    RawBuffers buffers;
    // The clock starts before the handle is made, so its set-up counts toward the block.
    const std::int64_t start = NowNs();
    CURL* easy = RawEasy(url, &buffers);
    const int bad = RawGetsOn(easy, buffers, settings.n, expect);
    curl_easy_cleanup(easy);
    const double seconds = SecondsSince(start);
    if (bad != 0) Fail("raw reused GET: " + std::to_string(bad) + " bad");
    return settings.n / seconds;
}

double HttplibReusedGets(const std::string& path, long expect) {
    int bad = 0;
    const std::int64_t start = NowNs();
    // The client is built inside the timed span; keep-alive lets one connection serve the whole
    // block.
    httplib::Client client("127.0.0.1", settings.port);
    client.set_keep_alive(true);
    for (int i = 0; i < settings.n; ++i) {
        auto result = client.Get(path.c_str());
        if (!result || result->status != 200 || static_cast<long>(result->body.size()) != expect) {
            ++bad;
        }
    }
    const double seconds = SecondsSince(start);
    if (bad != 0) Fail("httplib reused GET: " + std::to_string(bad) + " bad");
    return settings.n / seconds;
}

int MarkedGets(const char* label, const std::string& what, int count, int warmup,
               void (*begin)(), void (*end)()) {
    const std::string url = Url("/f/1k.bin");
    // Both sides start before the warm-up, so the counted requests run with the share handles in
    // place.
    kivHttpStartup();
    RawStartup();
    int bad = 0;
    if (what == "queue") {
        KivQueuedGets(url, kSmallSize, warmup);
        begin();
        KivQueuedGets(url, kSmallSize, count);
        end();
    } else if (what == "sync") {
        // KivBlockingGets reads settings.n, so it is set to the warm-up size and then to `count`,
        // where it stays afterwards.
        settings.n = warmup;
        KivBlockingGets(url, kSmallSize);
        settings.n = count;
        begin();
        KivBlockingGets(url, kSmallSize);
        end();
    } else if (what == "raw") {
        RawBuffers buffers;
        CURL* easy = RawEasy(url, &buffers);
        // Only the raw mode collects bad counts here; the library modes report through Fail, which
        // the `failures` check below picks up.
        bad += RawGetsOn(easy, buffers, warmup, kSmallSize);
        begin();
        bad += RawGetsOn(easy, buffers, count, kSmallSize);
        end();
        curl_easy_cleanup(easy);
    } else {
        return Usage();
    }
    kivHttpCleanup();
    curl_share_cleanup(rawShare);
    if (bad != 0 || failures != 0) {
        std::fprintf(stderr, "%s %s: %d bad responses\n", label, what.c_str(), bad);
        return 1;
    }
    // The count goes to standard output for the parent to read; a failed run prints nothing there.
    std::printf("%d\n", count);
    return 0;
}

// ---- callbacks shared by rows ------------------------------------------------------

DownloadState downloadState;

void KIV_CALL OnDownload(kivHttpResponse* response, int) {
    downloadState.code = kivGetHttpCode(response);
    kivFreeHttp(response);
    // `done` is set after `code`, so a Pump waiting on `done` finds the status already stored.
    downloadState.done = true;
}

int cancelledCallbacks = 0;

void KIV_CALL OnCancelledTransfer(kivHttpResponse* response, int) {
    // Also frees the response, so a callback that does arrive is counted without leaking.
    ++cancelledCallbacks;
    kivFreeHttp(response);
}

}  // namespace kivbench
