#include "Http/Base/HttpResponse.h"

namespace Http {
namespace Base {

void HttpResponse::Prepare(CURL* handle) {
    headerWriter.Attach(handle, CurlStream::StreamMode::Header);
}

void HttpResponse::Finish(CURL* handle) {
    long value = 0;
    code = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &value) == CURLE_OK
               ? static_cast<std::int32_t>(value)
               : 0;
    headerWriter.Detach(handle);
    headers.Parse(headerWriter.Data());
    headerWriter.Release();
}

}  // namespace Base
}  // namespace Http
