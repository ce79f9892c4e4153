/*
 * Runs one HTTP transfer on an easy handle, either blocking in curl_easy_perform or on a caller's
 * multi handle through RunTransfer, which a control can cancel. PerformTransfer sets the URL and
 * method, binds the response's sinks, runs the transfer, detaches the body, finishes the response
 * and only then cleans up a handle it made itself. The response is finished in every case that
 * reaches the run, and its status becomes 0 whenever libcurl did not report success.
 */
#include "Http/Base/Transfer.h"

#include "Http/Base/CurlSession.h"
#include "Http/Base/TransferLoop.h"

namespace Http {
namespace Base {

namespace {

// How libcurl ended `easy`; a loop left while it still ran counts as failed.
CURLcode TakeResult(CURLM* multi, CURL* easy) {
    // Stays at this error when no DONE message names the handle, as when the loop was left on a
    // cancel.
    CURLcode result = CURLE_RECV_ERROR;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
            result = message->data.result;
        }
    }
    return result;
}

bool RunOnMulti(CURL* easy, CURLM* multi, TransferControl* control, CURLcode* result) {
    curl_multi_add_handle(multi, easy);
    bool finished = false;
    // Publishing the multi handle lets a canceller wake the loop; it is withdrawn again before the
    // easy handle is removed.
    if (control != nullptr) control->SetRunning(multi);
    // A cancel made before the handle was published is seen here.
    if (control == nullptr || !control->IsCancelled()) finished = RunTransfer(multi, control);
    if (control != nullptr) control->SetRunning(nullptr);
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

bool PerformTransfer(const Outgoing& outgoing, HttpResponse& response, CURL* reusable,
                     CURLM* multi, TransferControl* control) {
    CURL* easy = reusable != nullptr ? reusable : NewEasyHandle();
    if (easy == nullptr) {
        // libcurl out of memory: nothing sent, status 0.
        response.MarkFailed();
        // True: the transfer was not cancelled, so the caller sees an ordinary failure with status
        // 0.
        return true;
    }
    SetOutgoing(easy, outgoing);
    // Prepare comes after SetOutgoing and just before the run, so the header sink is bound only
    // for this transfer.
    response.Prepare(easy);
    bool finished = true;
    CURLcode result = CURLE_OK;
    if (multi == nullptr) {
        result = curl_easy_perform(easy);
    } else {
        finished = RunOnMulti(easy, multi, control, &result);
    }
    // The body reader is unbound before Finish, so neither sink stays attached to a handle that
    // may be reused.
    if (outgoing.body != nullptr) outgoing.body->Detach(easy);
    response.Finish(easy);
    // This must come after Finish, which sets the status from the handle: a time-out after a 200
    // status line first records 200, then 0.
    if (result != CURLE_OK) response.MarkFailed();
    // A handle the caller passed in stays open for its next transfer.
    if (easy != reusable) curl_easy_cleanup(easy);
    return finished;
}

}  // namespace Base
}  // namespace Http
