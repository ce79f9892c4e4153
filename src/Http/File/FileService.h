#pragma once

#include <memory>

#include "Http/Base/Async/AsyncServiceBase.h"
#include "Http/File/FileRequest.h"

namespace Http {
namespace File {

// Downloads, each on a thread of its own. Every Dispatch hands back all
// that have finished by then, in the order they were started. The base's
// `book` owns every download, finds it from its id, and keeps it Running
// until its transfer ends, then Done, each list in start order: a start, a
// cancel or a hand-off costs the same however many downloads there are.
// The move to Done relinks the book's node made at the start, so a
// download's thread, once started, needs no memory to report its end.
// `lock` guards the book and every download's state, and is never held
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

    // Cancels every download, as CancelDownload does: the clean-up's stop,
    // which a stopped transfer's trace line names.
    void StopAll();

    // Called by a download's thread when its transfer has ended.
    void Finished(FileRequest* download);
    // Why a download's transfer was stopped: "cleanup" when StopAll
    // stopped it, else "cancelled".
    const char* StopReasonOf(const FileRequest& download) const;

private:
    void BeforeCallback(Base::HttpRequest& request) override;
    // Moves it to Cancelled and interrupts its transfer; the caller takes
    // it, and waits for its thread without the lock.
    void CancelLocked(FileRequest& download);
};

}  // namespace File
}  // namespace Http
