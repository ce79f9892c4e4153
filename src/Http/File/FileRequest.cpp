#include "Http/File/FileRequest.h"

#include <chrono>
#include <thread>

#include "Http/Base/Transfer.h"
#include "Http/File/FileResponse.h"
#include "Http/File/FileService.h"

namespace Http {
namespace File {

namespace {
constexpr int kRepostMilliseconds = 20;
}  // namespace

FileRequest::FileRequest(RequestId id, const char* url, HttpCallback callback, int userData,
                         FileService* service, const char* targetPath)
    : HttpRequest(id, url, callback, userData),
      path(targetPath != nullptr ? targetPath : ""),
      owner(service) {}

void FileRequest::RequestCancel() {
    RequestStop();
    std::lock_guard<std::mutex> lock(wakeLock);
    if (activeMulti != nullptr) curl_multi_wakeup(activeMulti);
}

std::uint32_t FileRequest::Run() {
    SetState(DownloadState::Running);
    try {
        auto* response = new FileResponse;
        response->SetPath(path.c_str());
        SetResponse(response);
        Transfer();
    } catch (const std::bad_alloc&) {
        // Handed back like a failed transfer: status 0, or no response.
    }
    SetState(DownloadState::Finished);
    // A full queue (a host that does not retrieve for a while) refuses the
    // message; without one the download would never be handed back. The
    // thread tries again until a message gets through or it is asked to
    // stop: by Dispatch handing it back meanwhile, by a cancel or clean-up.
    // A start-up thread that has ended takes nothing, ever: the download
    // waits, threadless, for clean-up.
    while (owner->PostCompletion() == platform::PostResult::QueueFull && !StopRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kRepostMilliseconds));
    }
    return 0;
}

void FileRequest::SetRunning(CURLM* multi) {
    std::lock_guard<std::mutex> lock(wakeLock);
    activeMulti = multi;
}

void FileRequest::Transfer() {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return;
    Base::PerformTransfer(ToSend(), *Response(), multi, this);
    curl_multi_cleanup(multi);
}

}  // namespace File
}  // namespace Http
