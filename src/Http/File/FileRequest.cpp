#include "Http/File/FileRequest.h"

#include <utility>

#include "Http/File/FileService.h"

namespace Http {
namespace File {

FileRequest::FileRequest(const char* url, Base::Completion completion, FileService* service,
                         const char* targetPath)
    : HttpRequest(url, std::move(completion)),
      path(targetPath),
      owner(service) {}

std::uint32_t FileRequest::Run() {
    Base::RequestWatch watch(*this);
    runner.Perform(*this, path.c_str(), nullptr, watch);
    // The thread's last act: from here on the service may take the download
    // and wait for the thread's end, which comes at once.
    owner->Finished(this);
    return 0;
}

}  // namespace File
}  // namespace Http
