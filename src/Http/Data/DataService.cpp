#include "Http/Data/DataService.h"

#include <utility>

#include "Http/Base/Transfer/CurlSession.h"

namespace Http {
namespace Data {

std::uint32_t DataServiceThread::Run() {
    owner->WorkerLoop();
    return 0;
}

DataService::DataService() : easy(Base::NewEasyHandle()) {
    worker.SetOwner(this);
    wakeupReady = wakeup.Create(nullptr);
}

DataService::~DataService() { Shutdown(); }

bool DataService::Launch() {
    System::ScopedLock held(lock);
    return LaunchLocked();
}

bool DataService::LaunchLocked() {
    // Without its wake-up the worker could only spin or sleep through
    // requests: no worker, then.
    if (!workerStarted && !stopping && wakeupReady) workerStarted = worker.Start(false);
    return workerStarted;
}

RequestId DataService::Get(const char* url, Base::Completion completion) {
    return Enqueue(std::make_unique<Base::HttpRequest>(url, std::move(completion)));
}

RequestId DataService::Post(const char* url, const void* data, int length,
                            Base::Completion completion) {
    auto request = std::make_unique<Base::HttpRequest>(url, std::move(completion));
    auto reader = std::make_unique<CurlStream::BufferReader>();
    reader->SetData(data, length, true);
    request->SetBody(std::move(reader));
    return Enqueue(std::move(request));
}

RequestId DataService::Enqueue(std::unique_ptr<Base::HttpRequest> request) {
    RequestId id = 0;
    {
        System::ScopedLock held(lock);
        // Without a worker nothing queued would ever run: try to start it
        // once more, and queue nothing if that fails too.
        if (stopping || !LaunchLocked()) return 0;
        // Out of memory, the book is left as it was, with no id used up,
        // and the request is destroyed after the lock.
        id = book.Add(std::move(request));
    }
    wakeup.Release();  // at its maximum it fails, and the worker is awake anyway
    return id;
}

void DataService::Cancel(RequestId id) {
    std::unique_ptr<Base::HttpRequest> dropped;  // deleted after the lock
    System::ScopedLock held(lock);
    Base::HttpRequest* request = book.Find(id);
    if (request == nullptr) return;
    switch (request->State()) {
    case RequestState::Pending:
    case RequestState::Done:
        dropped = book.Take(*request);
        break;
    case RequestState::Running:
        book.Move(*request, RequestState::Cancelled);
        runner.Interrupt();
        break;
    case RequestState::Cancelled:
        break;
    }
}

Base::HttpRequest* DataService::TakePending() {
    System::ScopedLock held(lock);
    Base::HttpRequest* request = book.First(RequestState::Pending);
    if (request != nullptr) book.Move(*request, RequestState::Running);
    return request;
}

bool DataService::FinishRunning(Base::HttpRequest& request) {
    std::unique_ptr<Base::HttpRequest> dropped;  // deleted after the lock
    System::ScopedLock held(lock);
    // Performed during shutdown, or cancelled: nobody is called back.
    if (request.State() != RequestState::Running || stopping) {
        dropped = book.Take(request);
        return false;
    }
    const bool wasEmpty = book.First(RequestState::Done) == nullptr;
    book.Move(request, RequestState::Done);
    return wasEmpty;
}

void DataService::WorkerLoop() {
    for (;;) {
        Base::HttpRequest* request = TakePending();
        if (request == nullptr) {
            deferredHandOff.SendIfOwed();
            {
                System::ScopedLock held(lock);
                if (stopping && book.First(RequestState::Pending) == nullptr) return;
            }
            wakeup.Wait(platform::kInfinite);
            continue;
        }
        Base::RequestWatch watch(*request, &deferredHandOff);
        runner.Perform(*request, easy, watch);
        deferredHandOff.SendIfOwed();  // if it never waited
        if (FinishRunning(*request)) deferredHandOff.Owe();
    }
}

void DataService::SetIdCounterForTesting(RequestId value) {
    System::ScopedLock held(lock);
    book.SetIdCounterForTesting(value);
}

void DataService::Shutdown() {
    bool started = false;
    {
        System::ScopedLock held(lock);
        stopping = true;
        started = workerStarted;
        workerStarted = false;
    }
    if (started) {
        wakeup.Release();  // an idle worker ends now
        // Not Stop: a worker that has not yet begun would skip its loop, and
        // with it the requests still pending.
        worker.Wait();
    }
    {
        // What finished before the stop and is not handed back yet goes
        // without a callback, destroyed once the lock is released.
        Base::RequestBook left;
        System::ScopedLock held(lock);
        left.Swap(book);
    }
    // Every libcurl handle goes now: clean-up from inside one of this
    // service's callbacks destroys the service only after that callback,
    // and libcurl's global clean-up comes first.
    if (easy != nullptr) {
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    runner.Close();
}

}  // namespace Data
}  // namespace Http
