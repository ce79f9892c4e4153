#pragma once

#include <curl/curl.h>

#include "CurlStream/BufferReader.h"
#include "Http/Base/HttpResponse.h"

namespace Http {
namespace Base {

// What an asynchronous transfer's owner supplies so that it can be given up
// part-way.
class TransferControl {
public:
    // Asked between the transfer loop's passes; true stops the transfer.
    virtual bool IsCancelled() = 0;
    // Told the multi handle the transfer runs on, and null once it has
    // stopped, so that a canceller can wake the loop (curl_multi_wakeup)
    // only while the handle is in use.
    virtual void SetRunning(CURLM* multi) = 0;

protected:
    ~TransferControl() = default;
};

// What goes out: the URL, and for a POST its body (null for a GET).
struct Outgoing {
    const char* url;
    CurlStream::BufferReader* body;
};

// URL (and the redirect rule that depends on it), method and body reader
// on `handle`; after the common options.
void SetOutgoing(CURL* handle, const Outgoing& outgoing);

// The one recipe of every transfer: an easy handle with the fixed options,
// the outgoing side, the response's sinks; run; finish. `easy` is a handle
// to reuse, made by NewEasyHandle (every option a transfer sets is set
// again by the next, so it needs no reset, and keeps its connections); null
// makes a fresh one, cleaned up afterwards. Blocking callers pass no multi
// handle and the transfer runs in curl_easy_perform. The worker and
// download threads pass their multi handle (left with no easy handle in it
// afterwards) and a control, and the transfer runs in the cancellable loop.
// Returns false when it was cancelled; the response is finished either
// way, holding what arrived, with status 0 unless libcurl reported success.
bool PerformTransfer(const Outgoing& outgoing, HttpResponse& response, CURL* easy, CURLM* multi,
                     TransferControl* control);

}  // namespace Base
}  // namespace Http
