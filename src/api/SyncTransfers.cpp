#include "api/SyncTransfers.h"

#include <memory>

#include "CurlStream/BufferReader.h"
#include "Http/Data/DataResponse.h"
#include "Http/File/FileResponse.h"
#include "Http/Base/Transfer.h"


Http::Base::HttpResponse* SyncGet(const char* url) {
    if (url == nullptr) return nullptr;
    auto response = std::make_unique<Http::Data::DataResponse>();
    Http::Base::PerformTransfer({url, nullptr}, *response, nullptr, nullptr);
    return response.release();
}

Http::Base::HttpResponse* SyncPost(const char* url, const void* data, int length) {
    if (url == nullptr || data == nullptr || length < 0) return nullptr;
    auto response = std::make_unique<Http::Data::DataResponse>();
    // Reads the caller's bytes in place; outlives the transfer.
    CurlStream::BufferReader reader;
    reader.SetData(data, length, false);
    Http::Base::PerformTransfer({url, &reader}, *response, nullptr, nullptr);
    return response.release();
}

Http::Base::HttpResponse* SyncDownload(const char* url, const char* path) {
    if (url == nullptr || path == nullptr) return nullptr;
    auto response = std::make_unique<Http::File::FileResponse>();
    response->SetPath(path);
    Http::Base::PerformTransfer({url, nullptr}, *response, nullptr, nullptr);
    return response.release();
}
