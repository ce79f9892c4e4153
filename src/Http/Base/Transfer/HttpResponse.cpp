/*
 * Binds a response's header collector and its body sink, a memory buffer or a download's file, to
 * an easy handle before a transfer. Afterwards it reads back the status, the headers and any sink
 * failure, and unbinds both.
 */
#include "Http/Base/Transfer/HttpResponse.h"

#include <new>
#include <utility>

namespace Http {
namespace Base {

// The file writer is stored only once SetPath has returned. Prepare binds whichever sink exists at
// that moment, so this must be called before it.
void HttpResponse::WriteBodyTo(const char* path) {
    auto file = std::make_unique<CurlStream::FileWriter>();
    file->SetPath(path);
    bodyFile = std::move(file);
}

CurlStream::CurlData& HttpResponse::BodySink() {
    if (bodyFile != nullptr) return *bodyFile;
    return bodyBuffer;
}

void HttpResponse::Prepare(CURL* handle) {
    headerWriter.Attach(handle, CurlStream::StreamMode::Header);
    BodySink().Attach(handle, CurlStream::StreamMode::Write);
}

void HttpResponse::Finish(CURL* handle) {
    long value = 0;
    code = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &value) == CURLE_OK
               ? static_cast<std::int32_t>(value)
               : 0;
    headerWriter.Detach(handle);
    headersOutOfMemory = headerWriter.OutOfMemory();
    try {
        headers.Parse(headerWriter.Data());
    } catch (const std::bad_alloc&) {
        // A half-parsed list could name lines it holds no text for.
        headers.Clear();
        headersOutOfMemory = true;
        MarkFailed();
    }
    headerWriter.Release();
    BodySink().Detach(handle);  // closes a download's file
    if (bodyFile != nullptr && bodyFile->Failed()) MarkFailed();
}

// The checks run in this order, so a body that hit its cap reports "body-cap" even when memory
// also ran out.
const char* HttpResponse::RefusedBecause() const {
    if (bodyFile == nullptr && bodyBuffer.CapReached()) return "body-cap";
    if (headersOutOfMemory || (bodyFile == nullptr && bodyBuffer.OutOfMemory())) return "no-memory";
    if (bodyFile != nullptr && bodyFile->Failed()) return "file";
    return nullptr;
}

}  // namespace Base
}  // namespace Http
