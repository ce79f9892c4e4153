#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CurlStream/BufferReader.h"
#include "Http/Base/HttpResponse.h"
#include "Http/Base/Transfer.h"

namespace Http {

using RequestId = std::int32_t;

// The id after `last`: wraps from the largest positive id through the
// negatives (two's complement, without signed overflow) and skips 0.
inline RequestId NextRequestId(RequestId last) {
    auto next = static_cast<RequestId>(static_cast<std::uint32_t>(last) + 1u);
    if (next == 0) next = 1;
    return next;
}

// Where a request stands. Every request starts Pending. A queued GET or
// POST moves Pending -> Running when the worker takes it, Running -> Done
// when its transfer ends, and Running -> Cancelled when cancelled while it
// runs; cancelled while Pending or Done it is dropped, not marked. A
// download moves Pending -> Running as it is started, Running -> Done
// when its transfer ends, and from Running or Done to Cancelled when
// cancelled or stopped. Its service changes it under the service's lock
// (FileRequest.h names the one exception); the running transfer reads it
// without the lock, to give up once it is Cancelled.
// Relaxed order is enough: whatever hands a request on or drops it reads the
// state under the lock, and the transfer's own read only ends it early. A
// stale read there costs one more pass of the transfer loop, which the
// canceller's wake-up starts at once.
enum class RequestState : std::int32_t { Pending, Running, Done, Cancelled };

namespace Base {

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
    HttpRequest(const char* url, Completion completion);
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;
    virtual ~HttpRequest() = default;

    // Makes the request a POST of `reader`'s bytes.
    void SetBody(std::unique_ptr<CurlStream::BufferReader> reader) { body = std::move(reader); }
    // Called once, before the transfer.
    void SetResponse(std::unique_ptr<HttpResponse> newResponse) { response = std::move(newResponse); }
    // Hands the response (or null) to the caller.
    std::unique_ptr<HttpResponse> TakeResponse() { return std::move(response); }

    RequestId Id() const { return id; }
    // Only before the request is queued: a queue gives out ids under its
    // lock, after everything that may fail has been built.
    void SetId(RequestId newId) { id = newId; }
    const std::string& Url() const { return url; }

    RequestState State() const { return state.load(std::memory_order_relaxed); }
    // Under the owning service's lock.
    void SetState(RequestState newState) { state.store(newState, std::memory_order_relaxed); }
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
