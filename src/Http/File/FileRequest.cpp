#include "Http/File/FileRequest.h"

#include <utility>

#include "Http/File/FileResponse.h"
#include "Http/File/FileService.h"

namespace Http {
namespace File {

FileRequest::FileRequest(const char* url, Base::Completion completion, FileService* service,
                         const char* targetPath)
    : HttpRequest(url, std::move(completion)),
      path(targetPath),
      owner(service) {}

std::unique_ptr<Base::HttpResponse> FileRequest::NewResponse(const Base::HttpRequest& request) {
    auto response = std::make_unique<FileResponse>();
    response->SetPath(static_cast<const FileRequest&>(request).path.c_str());
    return response;
}

std::uint32_t FileRequest::Run() {
    Base::RequestWatch watch(*this);
    runner.Perform(*this, &NewResponse, nullptr, watch);
    // The thread's last act: from here on the service may take the download
    // and wait for the thread's end, which comes at once.
    owner->Finished(this);
    return 0;
}

}  // namespace File
}  // namespace Http
