#pragma once

#include <list>
#include <memory>

#include "Http/Base/AsyncServiceBase.h"
#include "Http/File/FileRequest.h"
#include "System/CriticalSection.h"

namespace Http {
namespace File {

// Downloads, each on a thread of its own, handed back on the start-up
// thread in start order. `lock` guards idCounter, the list and every
// download's state, and is never held while a host callback runs or while
// anyone waits for a thread.
class FileService : public Base::AsyncServiceBase {
public:
    FileService() = default;
    ~FileService() override;

    // The new download's id, never 0; its thread starts at once. 0 when the
    // thread cannot be started.
    RequestId StartDownload(const char* url, const char* path, HttpCallback callback,
                            int userData);

    // Stops the download (its transfer at once), waits for its thread and
    // destroys it without a callback. Unknown ids are ignored.
    void CancelDownload(RequestId id);

    // Cancels every download, as CancelDownload does.
    void StopAll();

    void Dispatch() override;

    // Called by a download's thread when its transfer has ended.
    void Finished(FileRequest* download);

    void SetIdCounterForTesting(RequestId value);

private:
    using Download = std::unique_ptr<FileRequest>;
    static void StopAndDestroy(Download download);
    // Removes the oldest done download from the list; null if none. Sets
    // `more` when others are done too.
    Download TakeDone(bool& more);

    RequestId idCounter = 0;
    std::list<Download> downloads;  // in start order
    System::CriticalSection lock;
};

}  // namespace File
}  // namespace Http
