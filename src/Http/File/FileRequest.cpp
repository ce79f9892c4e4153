#include "Http/File/FileRequest.h"

#include <memory>
#include <new>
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

std::uint32_t FileRequest::Run() {
    try {
        auto response = std::make_unique<FileResponse>();
        response->SetPath(path.c_str());
        SetResponse(std::move(response));
        runner.Perform(*this, nullptr);
    } catch (const std::bad_alloc&) {
        // Handed back like a failed transfer: status 0, or no response.
    }
    // The thread's last act: from here on the service may take the download
    // and wait for the thread's end, which comes at once.
    owner->Finished(this);
    return 0;
}

}  // namespace File
}  // namespace Http
