#include "Http/Base/HttpRequest.h"

namespace Http {
namespace Base {

HttpRequest::HttpRequest(RequestId requestId, const char* requestUrl, HttpCallback requestCallback,
                         int requestUserData)
    : id(requestId),
      url(requestUrl != nullptr ? requestUrl : ""),
      callback(requestCallback),
      userData(requestUserData) {}

void HttpRequest::SetBody(std::unique_ptr<CurlStream::BufferReader> reader) {
    kind = RequestKind::Post;
    body = std::move(reader);
}

void CompleteRequest(std::unique_ptr<HttpRequest> request) {
    if (request == nullptr) return;
    HttpResponse* response = request->TakeResponse().release();
    const HttpCallback callback = request->Callback();
    const int userData = request->UserData();
    request.reset();
    if (callback != nullptr) {
        callback(reinterpret_cast<kivHttpResponse*>(response), userData);
    } else {
        delete response;
    }
}

}  // namespace Base
}  // namespace Http
