#include "Http/File/FileService.h"

#include <utility>

namespace Http {
namespace File {

FileService::~FileService() { StopAll(); }

RequestId FileService::StartDownload(const char* url, const char* path,
                                     Base::Completion completion) {
    // Built before the lock, so that a failed allocation leaves it free;
    // destroyed after it, should its thread not start.
    Download made = std::make_unique<FileRequest>(url, std::move(completion), this, path);
    FileRequest& download = *made;

    System::ScopedLock held(lock);
    const RequestId id =
        NextFreeIdLocked([this](RequestId taken) { return byId.count(taken) != 0; });
    // Listed before its thread starts, so that nothing can fail once it
    // runs; each insertion either happens or throws leaving things as they
    // were, and a later failure takes the earlier ones back.
    const std::uint64_t startNumber = startCounter + 1;
    const auto entry = byId.emplace(id, Entry{nullptr, startNumber}).first;
    StartOrder::iterator order;
    try {
        order = running.emplace(startNumber, id).first;
    } catch (...) {
        byId.erase(entry);
        throw;
    }
    entry->second.download = std::move(made);
    download.SetId(id);
    download.SetState(RequestState::Running);
    // Started under the lock, which it needs to report its end: nobody can
    // look for it before it is listed, however fast its transfer ends.
    // Starting does not wait for the thread to run. A thread that cannot
    // start leaves nothing behind and nothing owed.
    if (!download.Start(false)) {
        made = std::move(entry->second.download);
        running.erase(order);
        byId.erase(entry);
        return 0;
    }
    UseIdLocked(id);
    startCounter = startNumber;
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
    handOff.Send();
}

FileService::Download FileService::TakeLocked(std::unordered_map<RequestId, Entry>::iterator entry) {
    Download download = std::move(entry->second.download);
    (entry->second.finished ? done : running).erase(entry->second.startNumber);
    byId.erase(entry);
    return download;
}

void FileService::CancelLocked(FileRequest& download) {
    // Finished leaves it from now on; interrupted, its transfer sees that
    // now, not at its next read.
    download.SetState(RequestState::Cancelled);
    download.InterruptTransfer();
}

void FileService::CancelDownload(RequestId id) {
    Download found;
    {
        System::ScopedLock held(lock);
        const auto entry = byId.find(id);
        if (entry == byId.end()) return;
        found = TakeLocked(entry);
        CancelLocked(*found);
    }
    found->Stop();
}

void FileService::StopAll() {
    // All cancelled first, so that they wind down side by side; then taken
    // and waited for one at a time, which needs no memory.
    {
        System::ScopedLock held(lock);
        for (auto& listed : byId) CancelLocked(*listed.second.download);
    }
    for (;;) {
        Download next;
        {
            System::ScopedLock held(lock);
            if (byId.empty()) return;
            next = TakeLocked(byId.begin());
        }
        next->Stop();
    }
}

std::unique_ptr<Base::HttpRequest> FileService::TakeReadyLocked(bool& more) {
    if (done.empty()) return nullptr;
    Download finished = TakeLocked(byId.find(done.begin()->second));
    more = !done.empty();
    return finished;
}

void FileService::BeforeCallback(Base::HttpRequest& request) {
    // Its thread has nothing left to do but end.
    static_cast<FileRequest&>(request).Wait();
}

}  // namespace File
}  // namespace Http
