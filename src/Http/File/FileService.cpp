#include "Http/File/FileService.h"

#include <utility>

namespace Http {
namespace File {

namespace {

// Everything in a file service's book is a download.
FileRequest& AsDownload(Base::HttpRequest& request) { return static_cast<FileRequest&>(request); }

}  // namespace

FileService::~FileService() { StopAll(); }

RequestId FileService::StartDownload(const char* url, const char* path,
                                     Base::Completion completion) {
    // Built before the lock, so that a failed allocation leaves it free;
    // destroyed after it, should the book have no room or its thread not
    // start.
    std::unique_ptr<Base::HttpRequest> made =
        std::make_unique<FileRequest>(url, std::move(completion), this, path);
    FileRequest& download = AsDownload(*made);

    System::ScopedLock held(lock);
    // Listed before its thread starts, so that nothing can fail once it
    // runs; a book without room throws leaving itself as it was.
    const RequestId id = book.Add(std::move(made));
    book.Move(download, RequestState::Running);
    // Started under the lock, which it needs to report its end: nobody can
    // look for it before it is listed, however fast its transfer ends.
    // Starting does not wait for the thread to run. A thread that cannot
    // start leaves nothing behind and nothing owed, its id included.
    if (!download.Start(false)) {
        made = book.Withdraw(download);
        return 0;
    }
    return id;
}

void FileService::Finished(FileRequest* download) {
    {
        System::ScopedLock held(lock);
        if (download->State() != RequestState::Running) return;
        book.Move(*download, RequestState::Done);
    }
    handOff.Send();
}

void FileService::CancelLocked(FileRequest& download) {
    // Finished leaves it from now on; interrupted, its transfer sees that
    // now, not at its next read.
    book.Move(download, RequestState::Cancelled);
    download.InterruptTransfer();
}

void FileService::CancelDownload(RequestId id) {
    std::unique_ptr<Base::HttpRequest> found;
    {
        System::ScopedLock held(lock);
        Base::HttpRequest* listed = book.Find(id);
        if (listed == nullptr) return;
        CancelLocked(AsDownload(*listed));
        found = book.Take(*listed);
    }
    AsDownload(*found).Stop();
}

void FileService::StopAll() {
    // All cancelled first, so that they wind down side by side; then taken
    // and waited for one at a time, which needs no memory.
    {
        System::ScopedLock held(lock);
        for (const RequestState live : {RequestState::Running, RequestState::Done}) {
            while (Base::HttpRequest* next = book.First(live)) {
                AsDownload(*next).stoppedByCleanup = true;
                CancelLocked(AsDownload(*next));
            }
        }
    }
    for (;;) {
        std::unique_ptr<Base::HttpRequest> next;
        {
            System::ScopedLock held(lock);
            next = book.TakeFirst(RequestState::Cancelled);
            if (next == nullptr) return;
        }
        AsDownload(*next).Stop();
    }
}

const char* FileService::StopReasonOf(const FileRequest& download) const {
    System::ScopedLock held(lock);
    return download.stoppedByCleanup ? "cleanup" : "cancelled";
}

void FileService::BeforeCallback(Base::HttpRequest& request) {
    // Its thread has nothing left to do but end.
    AsDownload(request).Wait();
}

}  // namespace File
}  // namespace Http
