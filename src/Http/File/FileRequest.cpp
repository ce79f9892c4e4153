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

std::unique_ptr<Base::HttpResponse> FileRequest::NewResponse() const {
    auto response = std::make_unique<FileResponse>();
    response->SetPath(path.c_str());
    return response;
}

namespace {

// A download's transfer asks its service why it was stopped, since the
// clean-up and a cancel stop it alike.
class DownloadWatch final : public Base::RequestWatch {
public:
    DownloadWatch(const FileRequest& download, const FileService& service)
        : RequestWatch(download), download(download), service(service) {}
    const char* StopReason() const override { return service.StopReasonOf(download); }

private:
    const FileRequest& download;
    const FileService& service;
};

}  // namespace

std::uint32_t FileRequest::Run() {
    DownloadWatch watch(*this, *owner);
    runner.Perform(*this, nullptr, watch);
    // The thread's last act: from here on the service may take the download
    // and wait for the thread's end, which comes at once.
    owner->Finished(this);
    return 0;
}

}  // namespace File
}  // namespace Http
