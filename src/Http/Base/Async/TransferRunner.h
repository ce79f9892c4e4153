#pragma once

#include <curl/curl.h>

#include <memory>
#include <new>

#include "Http/Base/Async/AsyncServiceBase.h"
#include "Http/Base/Async/HttpRequest.h"
#include "Http/Base/Trace/Trace.h"
#include "Http/Base/Transfer/Transfer.h"

namespace Http {
namespace Base {

// A request's transfer, watched for its cancel; it sends the hand-off its
// worker owes, if any, when it first waits.
class RequestWatch : public TransferWatch {
public:
    explicit RequestWatch(const HttpRequest& watched, DeferredHandOff* owed = nullptr)
        : request(watched), deferred(owed) {}
    bool IsCancelled() const override { return request.IsCancelled(); }
    void WillWait() override {
        if (deferred != nullptr) deferred->SendIfOwed();
    }

private:
    const HttpRequest& request;
    DeferredHandOff* deferred;
};

// What performs asynchronous transfers, one after another: the data
// service's worker, or one download. Its multi handle lives as long as the
// runner, so a canceller on another thread can always interrupt it: a
// cancel marks the running request Cancelled under its service's lock,
// then calls Interrupt, and the transfer loop gives up at once instead of
// at its next pass.
class TransferRunner {
public:
    explicit TransferRunner(TraceKind runs) : kind(runs), multi(curl_multi_init()) {}
    ~TransferRunner() { Close(); }
    TransferRunner(const TransferRunner&) = delete;
    TransferRunner& operator=(const TransferRunner&) = delete;

    // Gives `request` the response it makes, and performs the
    // transfer into it on `easy` (null: a fresh handle) until it ends or
    // `watch` says it is cancelled. Never throws: without memory for the
    // response the request has none, and without a multi handle (libcurl
    // out of memory) nothing is sent and the response has status 0; both
    // are handed back like any failure.
    void Perform(HttpRequest& request, CURL* easy, TransferWatch& watch) {
        try {
            request.SetResponse(request.NewResponse());
            PerformTransfer(request.ToSend(), *request.Response(),
                            {kind, request.Id(), easy, multi, &watch});
        } catch (const std::bad_alloc&) {
            // Handed back like a failed transfer: status 0, or no response.
        }
    }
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
    const TraceKind kind;  // what its transfers are, as the trace names them
    CURLM* multi;
};

}  // namespace Base
}  // namespace Http
