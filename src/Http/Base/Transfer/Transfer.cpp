#include "Http/Base/Transfer/Transfer.h"

#include <memory>
#include <new>

#include "Http/Base/Transfer/CurlSession.h"

namespace Http {
namespace Base {

namespace {

// Longest wait of one pass; also bounds how stale libcurl's timers can get.
constexpr int kTransferPollMilliseconds = 1000;

// Drives the one easy handle added to `multi` until libcurl reports it done
// (true) or `watch->IsCancelled()` says to give up (false). The watch is
// asked once per pass, after that pass's perform calls, never before the
// first wait, and `watch->WillWait()` is called before every wait for the
// network. A canceller makes the watch's answer take effect at once by
// calling curl_multi_wakeup on `multi` while the loop runs. True says
// nothing about success; the response shows that. No handle is removed or
// cleaned up here.
bool RunTransfer(CURLM* multi, TransferWatch* watch) {
    int running = 0;
    while (curl_multi_perform(multi, &running) == CURLM_CALL_MULTI_PERFORM) {
    }
    while (running != 0) {
        if (watch != nullptr) watch->WillWait();
        // Unlike select, poll has no FD_SETSIZE ceiling, copes with a pass
        // that has no socket to watch, and honours libcurl's own timers.
        if (curl_multi_poll(multi, nullptr, 0, kTransferPollMilliseconds, nullptr) != CURLM_OK) {
            return true;
        }
        while (curl_multi_perform(multi, &running) == CURLM_CALL_MULTI_PERFORM) {
        }
        if (watch != nullptr && watch->IsCancelled()) return false;
    }
    return true;
}

// How libcurl ended `easy`; a loop left while it still ran counts as failed.
CURLcode TakeResult(CURLM* multi, CURL* easy) {
    CURLcode result = CURLE_RECV_ERROR;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
            result = message->data.result;
        }
    }
    return result;
}

bool RunOnMulti(CURL* easy, CURLM* multi, TransferWatch* watch, CURLcode* result) {
    curl_multi_add_handle(multi, easy);
    // A cancel made before the transfer started is seen here.
    const bool finished =
        (watch == nullptr || !watch->IsCancelled()) && RunTransfer(multi, watch);
    *result = TakeResult(multi, easy);
    curl_multi_remove_handle(multi, easy);
    return finished;
}

}  // namespace

void SetOutgoing(CURL* handle, const Outgoing& outgoing) {
    curl_easy_setopt(handle, CURLOPT_URL, outgoing.url);
    ApplyUrlOptions(handle, outgoing.url);
    if (outgoing.body != nullptr) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        outgoing.body->Attach(handle, CurlStream::StreamMode::Read);
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
}

bool PerformTransfer(const Outgoing& outgoing, HttpResponse& response, const TransferWay& way) {
    // Read once: the line must match what was asked of libcurl.
    const bool tracing = TraceOn();
    // An asynchronous transfer without its multi handle (libcurl out of
    // memory) could not be cancelled: it is not sent at all.
    const bool runnable = way.watch == nullptr || way.multi != nullptr;
    CURL* easy = !runnable ? nullptr : way.reusable != nullptr ? way.reusable : NewEasyHandle();
    // A fresh handle is cleaned up however the transfer ends.
    struct FreshHandle {
        CURL* handle;
        ~FreshHandle() {
            if (handle != nullptr) curl_easy_cleanup(handle);
        }
    } fresh{easy != way.reusable ? easy : nullptr};
    char errorText[CURL_ERROR_SIZE];
    errorText[0] = '\0';
    bool finished = true;
    // Without a handle nothing is sent, and the response fails with status
    // 0 like any other transfer, as libcurl's own out-of-memory result.
    CURLcode result = CURLE_OUT_OF_MEMORY;
    if (easy != nullptr) {
        if (tracing) curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
        SetOutgoing(easy, outgoing);
        response.Prepare(easy);
        if (way.multi == nullptr) {
            result = curl_easy_perform(easy);
        } else {
            finished = RunOnMulti(easy, way.multi, way.watch, &result);
        }
        if (outgoing.body != nullptr) outgoing.body->Detach(easy);
        response.Finish(easy);
    }
    if (result != CURLE_OK) response.MarkFailed();
    if (tracing) {
        // Why the library stopped the transfer, refused what arrived, or
        // which of its rules libcurl refused it for; null where libcurl's
        // code says it.
        const char* refused = response.RefusedBecause();
        if (!finished) {
            refused = way.watch->StopReason();
        } else if (refused == nullptr && result == CURLE_UNSUPPORTED_PROTOCOL && easy != nullptr) {
            refused = SchemeRefusal(easy, outgoing.url);
        }
        TraceTransfer({way.kind, way.id, outgoing.body != nullptr, outgoing.url, easy, result,
                       finished, response.Code(), refused, errorText});
        // The buffer ends with this call; a pooled handle outlives it.
        if (easy != nullptr) curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    }
    return finished;
}

}  // namespace Base
}  // namespace Http
