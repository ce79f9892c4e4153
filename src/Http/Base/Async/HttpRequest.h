#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "CurlStream/BufferReader.h"
#include "Http/Base/RequestId.h"
#include "Http/Base/Transfer/HttpResponse.h"
#include "Http/Base/Transfer/Transfer.h"

namespace Http {

// Where a request stands. Every request starts Pending, and moves only
// through HttpRequest::SetState, which its service's RequestBook calls as
// it relinks the request, under the service's lock:
//
//   Pending -> Running    a queued request taken by the worker; a download
//                         as its thread is started
//   Running -> Done       its transfer has ended
//   Running -> Cancelled  cancelled, or stopped at clean-up, while it runs
//   Done -> Cancelled     a finished download cancelled or stopped before
//                         its hand-off
//
// A queued request cancelled while Pending or Done is dropped, not marked.
// The running transfer reads the state without the lock, to give up once
// it is Cancelled. Relaxed order is enough: whatever hands a request on or
// drops it reads the state under the lock, and the transfer's own read only
// ends it early. A stale read there costs one more pass of the transfer
// loop, which the canceller's interruption starts at once.
enum class RequestState : std::int32_t { Pending, Running, Done, Cancelled };

namespace Base {

// Whether SetState checks its moves: in every build but Release.
extern const bool kRequestStateChecks;

// Where a finished request's response goes: the host's callback with its
// user data, as the export layer wraps them. It receives ownership of the
// response (which may be null when memory ran out). Empty: the response is
// destroyed.
using Completion = std::function<void(HttpResponse* response)>;

// The record of one asynchronous request, from the host's call until its
// response is handed back. It owns its body reader and, until the hand-off,
// its response. One thread at a time uses it; its service carries it
// between threads under the service's lock.
class HttpRequest {
public:
    // No id until its service gives one out (SetId).
    HttpRequest(const char* requestUrl, Completion requestCompletion)
        : url(requestUrl != nullptr ? requestUrl : ""),
          completion(std::move(requestCompletion)) {}
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;
    virtual ~HttpRequest() = default;

    // Makes the request a POST of `reader`'s bytes.
    void SetBody(std::unique_ptr<CurlStream::BufferReader> reader) { body = std::move(reader); }
    // The response its transfer fills: the body in memory, unless a kind
    // of request says otherwise. May throw std::bad_alloc.
    virtual std::unique_ptr<HttpResponse> NewResponse() const {
        return std::make_unique<HttpResponse>();
    }
    // Called once, before the transfer.
    void SetResponse(std::unique_ptr<HttpResponse> newResponse) { response = std::move(newResponse); }
    // Hands the response (or null) to the caller.
    std::unique_ptr<HttpResponse> TakeResponse() { return std::move(response); }

    RequestId Id() const { return id; }
    // Only by the RequestBook that lists the request, which gives out ids
    // under its service's lock, after everything that may fail has been
    // built.
    void SetId(RequestId newId) { id = newId; }
    const std::string& Url() const { return url; }

    RequestState State() const { return state.load(std::memory_order_relaxed); }
    // By RequestBook::Move, under the owning service's lock; one of the
    // moves listed above.
    // Builds with kRequestStateChecks abort on any other, so that a service
    // that loses track of a request stops where it went wrong.
    void SetState(RequestState next);
    // The running transfer's check.
    bool IsCancelled() const { return State() == RequestState::Cancelled; }

    // What the transfer sends; the body is null for a GET.
    Outgoing ToSend() const { return Outgoing{url.c_str(), body.get()}; }
    HttpResponse* Response() const { return response.get(); }

private:
    friend void CompleteRequest(std::unique_ptr<HttpRequest> request);

    RequestId id = 0;
    std::string url;
    std::atomic<RequestState> state{RequestState::Pending};
    Completion completion;
    std::unique_ptr<CurlStream::BufferReader> body;
    std::unique_ptr<HttpResponse> response;
};

// Hands a finished request back to the host: deletes the request first, then
// gives its response to the completion, which then owns it, or without one
// destroys it. Nothing touches the request afterwards.
void CompleteRequest(std::unique_ptr<HttpRequest> request);

}  // namespace Base
}  // namespace Http
