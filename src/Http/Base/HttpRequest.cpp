#include "Http/Base/HttpRequest.h"

#include <utility>

namespace Http {
namespace Base {

HttpRequest::HttpRequest(RequestId requestId, const char* requestUrl, Completion requestCompletion)
    : id(requestId),
      url(requestUrl != nullptr ? requestUrl : ""),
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
