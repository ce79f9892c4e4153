#include "Http/File/FileRequest.h"

#include <memory>
#include <new>

#include "Http/File/FileResponse.h"
#include "Http/File/FileService.h"

namespace Http {
namespace File {

FileRequest::FileRequest(const char* url, HttpCallback callback, int userData,
                         FileService* service, const char* targetPath)
    : HttpRequest(0, url, callback, userData),
      path(targetPath != nullptr ? targetPath : ""),
      owner(service) {}

void FileRequest::RequestCancel() {
    RequestStop();
    std::lock_guard<std::mutex> lock(wakeLock);
    if (activeMulti != nullptr) curl_multi_wakeup(activeMulti);
}

void FileRequest::SetRunning(CURLM* multi) {
    std::lock_guard<std::mutex> lock(wakeLock);
    activeMulti = multi;
}

std::uint32_t FileRequest::Run() {
    try {
        auto response = std::make_unique<FileResponse>();
        response->SetPath(path.c_str());
        SetResponse(std::move(response));
        if (CURLM* multi = curl_multi_init()) {
            Base::PerformTransfer(ToSend(), *Response(), nullptr, multi, this);
            curl_multi_cleanup(multi);
        } else {
            Response()->MarkFailed();
        }
    } catch (const std::bad_alloc&) {
        // Handed back like a failed transfer: status 0, or no response.
    }
    // The thread's last act: from here on the service may take the download
    // and wait for the thread's end, which comes at once.
    if (!StopRequested()) owner->Finished(this);
    return 0;
}

}  // namespace File
}  // namespace Http
