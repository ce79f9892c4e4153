#include "Http/Base/HttpRequest.h"

#include <utility>

namespace Http {
namespace Base {

// No id until its service gives one out (SetId).
HttpRequest::HttpRequest(const char* requestUrl, Completion requestCompletion)
    : url(requestUrl != nullptr ? requestUrl : ""),
      completion(std::move(requestCompletion)) {}

void CompleteRequest(std::unique_ptr<HttpRequest> request) {
    if (request == nullptr) return;
    std::unique_ptr<HttpResponse> response = request->TakeResponse();
    const Completion completion = std::move(request->completion);
    request.reset();
    if (completion) completion(response.release());
}

}  // namespace Base
}  // namespace Http
