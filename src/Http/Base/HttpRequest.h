#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "CurlStream/BufferReader.h"
#include "Http/Base/HttpResponse.h"
#include "Http/Base/Transfer.h"
#include "kivHttp.h"

namespace Http {

using RequestId = std::int32_t;

// The id after `last`: wraps from the largest positive id through the
// negatives (two's complement, without signed overflow) and skips 0.
inline RequestId NextRequestId(RequestId last) {
    auto next = static_cast<RequestId>(static_cast<std::uint32_t>(last) + 1u);
    if (next == 0) next = 1;
    return next;
}

enum class RequestKind : std::int32_t { Get = 0, Post = 1 };

// Where a request stands. Its service changes it, under the service's one
// lock: Pending -> Running -> Done -> HandedBack, or Cancelled from any of
// the first three. Cancels, the worker and the hand-off all go by it.
enum class RequestState : std::int32_t { Pending, Running, Done, HandedBack, Cancelled };

namespace Base {

// The record of one asynchronous request, from the host's call until its
// response is handed back. It owns its body reader and, until the hand-off,
// its response. One thread at a time uses it; its service carries it
// between threads under the service's lock.
class HttpRequest {
public:
    HttpRequest(RequestId id, const char* url, HttpCallback callback, int userData);
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;
    virtual ~HttpRequest() = default;

    // Makes the request a POST of `reader`'s bytes.
    void SetBody(std::unique_ptr<CurlStream::BufferReader> reader);
    // Called once, before the transfer.
    void SetResponse(std::unique_ptr<HttpResponse> newResponse) { response = std::move(newResponse); }
    // Hands the response (or null) to the caller.
    std::unique_ptr<HttpResponse> TakeResponse() { return std::move(response); }

    RequestId Id() const { return id; }
    // Only before the request is queued: a queue gives out ids under its
    // lock, after everything that may fail has been built.
    void SetId(RequestId newId) { id = newId; }
    HttpCallback Callback() const { return callback; }
    int UserData() const { return userData; }
    RequestKind Kind() const { return kind; }
    const std::string& Url() const { return url; }
    // Under the owning service's lock.
    RequestState State() const { return state; }
    void SetState(RequestState newState) { state = newState; }

    // What the transfer sends; the body is null for a GET.
    Outgoing ToSend() const { return Outgoing{url.c_str(), body.get()}; }
    HttpResponse* Response() const { return response.get(); }

private:
    RequestId id;
    std::string url;
    RequestKind kind = RequestKind::Get;
    RequestState state = RequestState::Pending;
    HttpCallback callback;
    int userData;
    std::unique_ptr<CurlStream::BufferReader> body;
    std::unique_ptr<HttpResponse> response;
};

// Hands a finished request back to the host: deletes the request first, then
// gives its response to the callback (which then owns it) or, without a
// callback, deletes the response. Nothing touches the request afterwards.
void CompleteRequest(std::unique_ptr<HttpRequest> request);

}  // namespace Base
}  // namespace Http
