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

void HttpRequest::Prepare(CURL* handle) {
    SetOutgoing(handle, ToSend());
    if (response != nullptr) response->Prepare(handle);
}

void HttpRequest::Finish(CURL* handle) {
    if (body != nullptr) body->Detach(handle);
    if (response != nullptr) response->Finish(handle);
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
