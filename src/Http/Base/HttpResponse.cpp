#include "Http/Base/HttpResponse.h"

#include <new>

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
    try {
        headers.Parse(headerWriter.Data());
    } catch (const std::bad_alloc&) {
        // A half-parsed list could name lines it holds no text for.
        headers.Clear();
        MarkFailed();
    }
    headerWriter.Release();
}

}  // namespace Base
}  // namespace Http
