/*
 * Implements the three blocking calls. Each one first checks its arguments, and on a rejected one
 * it traces the refusal and returns null without building a response. Otherwise it allocates a
 * data or file response, runs the transfer on the caller's thread through Perform, and hands
 * ownership of the response to the caller. Perform brackets every transfer with a handle check-out
 * and return, so a call never holds a pooled handle after it returns.
 */
#include "api/SyncTransfers.h"

#include <memory>

#include "CurlStream/BufferReader.h"
#include "Http/Base/Trace/Trace.h"
#include "Http/Base/Transfer/CurlSession.h"
#include "Http/Base/Transfer/Transfer.h"
#include "Http/Data/DataResponse.h"
#include "Http/File/FileResponse.h"

namespace Api {

namespace {

// A blocking transfer on a pooled handle while the library is started.
void Perform(const Http::Base::Outgoing& outgoing, Http::Base::HttpResponse& response,
             Http::Base::TraceKind kind) {
    // The same handle is passed into the transfer and then given back right after it, so the
    // check-out and return always pair up around one transfer.
    CURL* pooled = Http::Base::CheckOutEasyHandle();
    Http::Base::PerformTransfer(outgoing, response, {kind, 0, pooled, nullptr, nullptr});
    Http::Base::ReturnEasyHandle(pooled);
}

}  // namespace

Http::Base::HttpResponse* SyncGet(const char* url) {
    if (url == nullptr) {
        Http::Base::TraceRefused(Http::Base::TraceKind::Blocking, false, url, "bad-argument");
        return nullptr;
    }
    // The unique_ptr owns the response until the transfer is done, so an exception escaping
    // Perform would still free it.
    auto response = std::make_unique<Http::Data::DataResponse>();
    Perform({url, nullptr}, *response, Http::Base::TraceKind::Blocking);
    return response.release();
}

Http::Base::HttpResponse* SyncPost(const char* url, const void* data, int length) {
    if (url == nullptr || data == nullptr || length < 0) {
        Http::Base::TraceRefused(Http::Base::TraceKind::Blocking, true, url, "bad-argument");
        return nullptr;
    }
    auto response = std::make_unique<Http::Data::DataResponse>();
    // Reads the caller's bytes in place; outlives the transfer.
    CurlStream::BufferReader reader;
    // Length 0 with non-null data is accepted and sends an empty body. The buffer is read where it
    // is, which works only because the call blocks until the transfer ends.
    reader.SetData(data, length, false);
    Perform({url, &reader}, *response, Http::Base::TraceKind::Blocking);
    return response.release();
}

Http::Base::HttpResponse* SyncDownload(const char* url, const char* path) {
    if (url == nullptr || path == nullptr) {
        Http::Base::TraceRefused(Http::Base::TraceKind::BlockingDownload, false, url,
                                 "bad-argument");
        return nullptr;
    }
    auto response = std::make_unique<Http::File::FileResponse>();
    // The path is set before the transfer, because the file response is where the body gets
    // written.
    response->SetPath(path);
    Perform({url, nullptr}, *response, Http::Base::TraceKind::BlockingDownload);
    return response.release();
}

}  // namespace Api
