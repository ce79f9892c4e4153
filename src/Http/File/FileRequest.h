#pragma once

#include <curl/curl.h>

#include <mutex>
#include <string>

#include "Http/Base/HttpRequest.h"
#include "Http/Base/Transfer.h"
#include "System/Thread.h"

namespace Http {
namespace File {

class FileService;

// One download: a thread of its own that performs one GET into a file, and
// the request record that carries the response back to the host. Its state
// is its service's to change, under the service's lock.
class FileRequest : public System::Thread::Thread,
                    public Base::HttpRequest,
                    private Base::TransferControl {
public:
    FileRequest(const char* url, HttpCallback callback, int userData, FileService* owner,
                const char* path);

    // Asks the thread to stop and wakes its transfer so that it gives up at
    // once instead of running to its end.
    void RequestCancel();

protected:
    std::uint32_t Run() override;

private:
    // The transfer loop's check: the stop request.
    bool IsCancelled() override { return StopRequested(); }
    void SetRunning(CURLM* multi) override;

    std::string path;
    FileService* owner;

    // The running transfer's multi handle; lives while it is set, under
    // wakeLock, so that a canceller never wakes a handle being destroyed.
    std::mutex wakeLock;
    CURLM* activeMulti = nullptr;
};

}  // namespace File
}  // namespace Http
