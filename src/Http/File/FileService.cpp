#include "Http/File/FileService.h"

#include <utility>

namespace Http {
namespace File {

FileService::~FileService() { StopAll(); }

void FileService::SetIdCounterForTesting(RequestId value) {
    System::ScopedLock held(lock);
    idCounter = value;
}

RequestId FileService::StartDownload(const char* url, const char* path,
                                     Base::Completion completion) {
    // Built before the lock, so that a failed allocation leaves it free.
    DownloadList node;
    node.push_back(std::make_unique<FileRequest>(url, std::move(completion), this, path));
    FileRequest& download = *node.back();

    System::ScopedLock held(lock);
    // After 2^32 ids an old one may still be live: it keeps its id, and
    // this download takes the next free one.
    RequestId id = NextRequestId(idCounter);
    while (byId.count(id) != 0) id = NextRequestId(id);
    // Listed before its thread starts, so that nothing can fail once it
    // runs; each insertion either happens or throws leaving things as they
    // were, and a later failure takes the earlier ones back.
    const std::uint64_t startNumber = startCounter + 1;
    const auto entry = byId.emplace(id, Entry{node.begin(), startNumber}).first;
    StartOrder::iterator order;
    try {
        order = running.emplace(startNumber, id).first;
    } catch (...) {
        byId.erase(entry);
        throw;
    }
    download.SetId(id);
    download.SetState(RequestState::Running);
    // Started under the lock, which it needs to report its end: nobody can
    // look for it before it is listed, however fast its transfer ends.
    // Starting does not wait for the thread to run. A thread that cannot
    // start leaves nothing behind and nothing owed.
    if (!download.Start(false)) {
        running.erase(order);
        byId.erase(entry);
        return 0;
    }
    idCounter = id;
    startCounter = startNumber;
    downloads.splice(downloads.end(), node);
    return id;
}

void FileService::Finished(FileRequest* download) {
    {
        System::ScopedLock held(lock);
        if (download->State() != RequestState::Running) return;
        download->SetState(RequestState::Done);
        Entry& entry = byId.find(download->Id())->second;
        entry.finished = true;
        done.insert(running.extract(entry.startNumber));
    }
    WakeForHandOff();
}

FileService::Download FileService::TakeLocked(std::unordered_map<RequestId, Entry>::iterator entry) {
    Download download = std::move(*entry->second.where);
    downloads.erase(entry->second.where);
    (entry->second.finished ? done : running).erase(entry->second.startNumber);
    byId.erase(entry);
    return download;
}

void FileService::Discard(Download download) {
    // Marked Cancelled under the lock by its callers, so Finished leaves it;
    // woken, so that its transfer sees that now, not at its next read.
    download->InterruptTransfer();
    download->Stop();
}

void FileService::CancelDownload(RequestId id) {
    Download found;
    {
        System::ScopedLock held(lock);
        const auto entry = byId.find(id);
        if (entry == byId.end()) return;
        found = TakeLocked(entry);
        found->SetState(RequestState::Cancelled);
    }
    Discard(std::move(found));
}

void FileService::StopAll() {
    // Cancelled and woken all first, so that they wind down side by side;
    // then taken and waited for one at a time, which needs no memory.
    {
        System::ScopedLock held(lock);
        for (Download& download : downloads) {
            download->SetState(RequestState::Cancelled);
            download->InterruptTransfer();
        }
    }
    for (;;) {
        Download next;
        {
            System::ScopedLock held(lock);
            if (byId.empty()) return;
            next = TakeLocked(byId.begin());
        }
        Discard(std::move(next));
    }
}

void FileService::Dispatch() {
    HandOffStarting();
    // The lock is not held while the host's callback runs: a callback may
    // show a message box for a while, wait for another thread that starts a
    // download, cancel downloads, run a nested loop, clean the library up,
    // or throw.
    for (;;) {
        Download finished;
        bool more = false;
        {
            System::ScopedLock held(lock);
            if (done.empty()) return;
            finished = TakeLocked(byId.find(done.begin()->second));
            more = !done.empty();
        }
        // So that a loop the callback runs (a modal dialog) hands back the
        // rest meanwhile.
        if (more) WakeForHandOff();
        // Its thread has nothing left to do but end.
        finished->Wait();
        Base::CompleteRequest(std::move(finished));
    }
}

}  // namespace File
}  // namespace Http
