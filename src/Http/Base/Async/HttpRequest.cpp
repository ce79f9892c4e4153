/*
 * Checks and applies a request's state changes, and hands a finished request back. SetState
 * consults IsLegalMove only when kRequestStateChecks is set. CompleteRequest pulls the response
 * and completion out of the request before deleting it, so the completion runs once the request is
 * gone.
 */
#include "Http/Base/Async/HttpRequest.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace Http {
namespace Base {

const bool kRequestStateChecks = KIV_CHECK_STATES != 0;

namespace {

// Decides by the target state alone. Pending is never a legal target, so any move into it, such as
// Done to Pending, falls through to false.
bool IsLegalMove(RequestState from, RequestState to) {
    switch (to) {
    case RequestState::Running:
        return from == RequestState::Pending;
    case RequestState::Done:
        return from == RequestState::Running;
    case RequestState::Cancelled:
        return from == RequestState::Running || from == RequestState::Done;
    case RequestState::Pending:
        break;
    }
    return false;
}

}  // namespace

void HttpRequest::SetState(RequestState next) {
    const RequestState from = State();
    if (kRequestStateChecks && !IsLegalMove(from, next)) {
        std::fprintf(stderr, "kivHttp: request %d cannot move from state %d to %d\n",
                     static_cast<int>(id), static_cast<int>(from), static_cast<int>(next));
        std::abort();
    }
    state.store(next, std::memory_order_relaxed);
}

// No id until its service gives one out (SetId).
HttpRequest::HttpRequest(const char* requestUrl, Completion requestCompletion)
    : url(requestUrl != nullptr ? requestUrl : ""),
      completion(std::move(requestCompletion)) {}

void CompleteRequest(std::unique_ptr<HttpRequest> request) {
    if (request == nullptr) return;
    std::unique_ptr<HttpResponse> response = request->TakeResponse();
    // Moved out before the reset so that it outlives the request. Without a completion, the
    // response's unique_ptr destroys it when this function returns.
    const Completion completion = std::move(request->completion);
    request.reset();
    if (completion) completion(response.release());
}

}  // namespace Base
}  // namespace Http
