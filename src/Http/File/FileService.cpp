#include "Http/File/FileService.h"

#include <algorithm>
#include <utility>

namespace Http {
namespace File {

FileService::~FileService() { StopAll(); }

void FileService::SetIdCounterForTesting(RequestId value) {
    System::ScopedLock held(lock);
    idCounter = value;
}

RequestId FileService::StartDownload(const char* url, const char* path, HttpCallback callback,
                                     int userData) {
    // Built before the lock, so that a failed allocation leaves it free.
    std::list<Download> node;
    node.push_back(std::make_unique<FileRequest>(url, callback, userData, this, path));
    FileRequest& download = *node.back();

    System::ScopedLock held(lock);
    // Started under the lock: neither Finished nor Dispatch can look for it
    // before it is in the list, however fast the transfer ends. A thread
    // that cannot start leaves nothing behind and nothing owed.
    const RequestId id = NextRequestId(idCounter);
    download.SetId(id);
    download.SetState(RequestState::Running);
    if (!download.Start(false)) return 0;
    idCounter = id;
    downloads.splice(downloads.end(), node);
    return id;
}

void FileService::Finished(FileRequest* download) {
    {
        System::ScopedLock held(lock);
        if (download->State() != RequestState::Running) return;
        download->SetState(RequestState::Done);
    }
    WakeForHandOff();
}

void FileService::StopAndDestroy(Download download) {
    download->RequestCancel();
    download->Wait(platform::kInfinite);
    download->Stop();
}

void FileService::CancelDownload(RequestId id) {
    Download found;
    {
        System::ScopedLock held(lock);
        const auto it = std::find_if(downloads.begin(), downloads.end(),
                                     [id](const Download& d) { return d->Id() == id; });
        if (it == downloads.end()) return;
        (*it)->SetState(RequestState::Cancelled);
        found = std::move(*it);
        downloads.erase(it);
    }
    StopAndDestroy(std::move(found));
}

void FileService::StopAll() {
    std::list<Download> all;
    {
        System::ScopedLock held(lock);
        all.swap(downloads);
        for (Download& d : all) {
            d->SetState(RequestState::Cancelled);
            // Asked all first, so that they wind down side by side.
            d->RequestCancel();
        }
    }
    for (Download& d : all) StopAndDestroy(std::move(d));
}

FileService::Download FileService::TakeDone(bool& more) {
    System::ScopedLock held(lock);
    Download taken;
    more = false;
    for (auto it = downloads.begin(); it != downloads.end();) {
        if ((*it)->State() != RequestState::Done) {
            ++it;
        } else if (taken == nullptr) {
            taken = std::move(*it);
            taken->SetState(RequestState::HandedBack);
            it = downloads.erase(it);
        } else {
            more = true;
            break;
        }
    }
    return taken;
}

void FileService::Dispatch() {
    HandOffStarting();
    // Each hand-off starts again from the front, and the lock is not held
    // while the host's callback runs: a callback may show a message box for
    // a while, wait for another thread that starts a download, cancel
    // downloads, run a nested loop, clean the library up, or throw.
    bool more = false;
    while (Download finished = TakeDone(more)) {
        // So that a loop the callback runs (a modal dialog) hands back the
        // rest meanwhile.
        if (more) WakeForHandOff();
        // Its thread has nothing left to do but end.
        finished->Wait(platform::kInfinite);
        finished->Stop();
        Base::CompleteRequest(std::move(finished));
    }
}

}  // namespace File
}  // namespace Http
