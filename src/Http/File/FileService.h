#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

#include "Http/Base/Async/AsyncServiceBase.h"
#include "Http/File/FileRequest.h"

namespace Http {
namespace File {

// Downloads, each on a thread of its own. Every Dispatch hands back all
// that have finished by then, in the order they were started. `byId` owns
// every download and finds it from its id, and each download's start
// number sits in `running` until it finishes, then in `done`: a start, a
// cancel or a hand-off costs the same however many downloads there are.
// The move from `running` to `done` relinks the node made at the start, so
// a download's thread, once started, needs no memory to report its end.
// `lock` guards the lists and every download's state, and is never held
// while a host callback runs or while anyone waits for a thread.
class FileService : public Base::AsyncServiceBase {
public:
    FileService() = default;
    ~FileService() override;

    // `url` and `path` are not null: the exports refuse null first.
    // The new download's id, never 0; its thread starts at once, and this
    // returns without waiting for it to run. 0, with nothing started, when
    // the thread cannot be started; std::bad_alloc, with nothing started,
    // when memory runs out.
    RequestId StartDownload(const char* url, const char* path, Base::Completion completion);

    // Stops the download (its transfer at once), waits for its thread and
    // destroys it without a callback. Unknown ids are ignored.
    void CancelDownload(RequestId id);

    // Cancels every download, as CancelDownload does.
    void StopAll();

    // Called by a download's thread when its transfer has ended.
    void Finished(FileRequest* download);

private:
    using Download = std::unique_ptr<FileRequest>;
    using StartOrder = std::map<std::uint64_t, RequestId>;
    struct Entry {
        Download download;
        std::uint64_t startNumber;  // its key in `running` or `done`
        bool finished = false;      // which of the two
    };

    std::unique_ptr<Base::HttpRequest> TakeReadyLocked(bool& more) override;
    bool HasReadyLocked() const override { return !done.empty(); }
    void BeforeCallback(Base::HttpRequest& request) override;
    // Takes a download out of every list and index; the caller completes
    // or stops it after releasing the lock.
    Download TakeLocked(std::unordered_map<RequestId, Entry>::iterator entry);
    // Marks it Cancelled and interrupts its transfer; its thread is then
    // waited for without the lock.
    static void CancelLocked(FileRequest& download);

    std::uint64_t startCounter = 0;
    std::unordered_map<RequestId, Entry> byId;
    StartOrder running;
    StartOrder done;
};

}  // namespace File
}  // namespace Http
