// The hand-off loop: each service's Dispatch, and CompleteRequest, which
// ends a request's way back to the host.
#include <memory>
#include <utility>

#include "Http/Base/Async/AsyncServiceBase.h"
#include "Http/Base/Async/HttpRequest.h"

namespace Http {
namespace Base {

void CompleteRequest(std::unique_ptr<HttpRequest> request) {
    if (request == nullptr) return;
    std::unique_ptr<HttpResponse> response = request->TakeResponse();
    const Completion completion = std::move(request->completion);
    request.reset();
    if (completion) completion(response.release());
}

std::unique_ptr<HttpRequest> AsyncServiceBase::TakeReadyLocked(bool& more) {
    std::unique_ptr<HttpRequest> request = book.TakeFirst(RequestState::Done);
    more = book.First(RequestState::Done) != nullptr;
    return request;
}

void AsyncServiceBase::Dispatch() {
    for (;;) {
        std::unique_ptr<HttpRequest> request;
        bool more = false;
        {
            System::ScopedLock held(lock);
            request = TakeReadyLocked(more);
        }
        if (request == nullptr) return;
        // So that a loop the callback runs (a modal dialog) hands back the
        // rest meanwhile, of this service or another of the thread, and so
        // does the host's next retrieval should the callback throw.
        if (more || OthersHaveReady()) handOff.Send();
        BeforeCallback(*request);
        CompleteRequest(std::move(request));
        // The callback may have cleaned the library up: this service is
        // then shut down, with nothing left to take, and deleted once its
        // hand-off is over.
    }
}

}  // namespace Base
}  // namespace Http
