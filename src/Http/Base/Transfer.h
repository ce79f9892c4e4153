#pragma once

#include <curl/curl.h>

#include "CurlStream/BufferReader.h"
#include "Http/Base/HttpResponse.h"
#include "Http/Base/Trace.h"

namespace Http {
namespace Base {

class HttpRequest;

// What the cancellable loop asks of the one it runs a transfer for.
class TransferWatch {
public:
    virtual bool IsCancelled() const = 0;
    // Before each wait for the network, having sent what it could: a moment
    // when the thread would sit idle anyway.
    virtual void WillWait() {}

protected:
    ~TransferWatch() = default;
};

// What goes out: the URL, and for a POST its body (null for a GET).
struct Outgoing {
    const char* url;
    CurlStream::BufferReader* body;
};

// Who the transfer is for, as the trace names it.
struct TransferLabel {
    TraceKind kind;
    RequestId id;
};

// URL (and the redirect rule that depends on it), method and body reader
// on `handle`; after the common options.
void SetOutgoing(CURL* handle, const Outgoing& outgoing);

// The one recipe of every transfer: an easy handle with the fixed options,
// the outgoing side, the response's sinks; run; finish. `easy` is a handle
// to reuse, made by NewEasyHandle (every option a transfer sets is set
// again by the next, so it needs no reset, and keeps its connections); null
// makes a fresh one, cleaned up afterwards. Blocking callers pass no multi
// handle and the transfer runs in curl_easy_perform. Asynchronous ones pass
// their runner's multi handle (left with no easy handle in it afterwards)
// and a watch, and the transfer runs in the cancellable loop until it ends
// or the watch says it is cancelled. Returns false
// when it was cancelled; the response is finished either way, holding what
// arrived, with status 0 unless libcurl reported success. With the trace
// on, its line is written before this returns.
bool PerformTransfer(const Outgoing& outgoing, HttpResponse& response, CURL* easy, CURLM* multi,
                     TransferWatch* watch, TransferLabel label = {TraceKind::Blocking, 0});

// A request's transfer, watched for its cancel; a subclass may use the
// waits as well.
class RequestWatch : public TransferWatch {
public:
    explicit RequestWatch(const HttpRequest& watched) : request(watched) {}
    bool IsCancelled() const override;

private:
    const HttpRequest& request;
};

// What performs asynchronous transfers, one after another: the data
// service's worker, or one download. Its multi handle lives as long as the
// runner, so a canceller on another thread can always interrupt it: a
// cancel marks the running request Cancelled under its service's lock,
// then calls Interrupt, and the transfer loop gives up at once instead of
// at its next pass.
class TransferRunner {
public:
    TransferRunner() : multi(curl_multi_init()) {}
    ~TransferRunner() { Close(); }
    TransferRunner(const TransferRunner&) = delete;
    TransferRunner& operator=(const TransferRunner&) = delete;

    // Makes the response of a request about to be performed; may throw
    // std::bad_alloc.
    using ResponseMaker = std::unique_ptr<HttpResponse> (*)(const HttpRequest& request);

    // Gives `request` the response `makeResponse` makes, and performs the
    // transfer into it on `easy` (null: a fresh handle) until it ends or
    // `watch` says it is cancelled. Never throws: without memory for the
    // response the request has none, and without a multi handle (libcurl
    // out of memory) nothing is sent and the response has status 0; both
    // are handed back like any failure.
    void Perform(HttpRequest& request, ResponseMaker makeResponse, CURL* easy,
                 TransferWatch& watch);
    // Any thread: the running transfer looks at its watch at once.
    void Interrupt() {
        if (multi != nullptr) curl_multi_wakeup(multi);
    }
    // Releases the multi handle ahead of the runner's end, which may come
    // after libcurl's global clean-up; nothing may Perform or Interrupt after.
    void Close() {
        if (multi != nullptr) curl_multi_cleanup(multi);
        multi = nullptr;
    }

private:
    CURLM* multi;
};

}  // namespace Base
}  // namespace Http
