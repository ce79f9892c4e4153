#include "Http/Data/DataService.h"

#include <algorithm>
#include <utility>

#include "Http/Base/CurlSession.h"
#include "Http/Data/DataResponse.h"

namespace Http {
namespace Data {

namespace {

using RequestQueue = std::deque<std::unique_ptr<Base::HttpRequest>>;

// Removes the request with `id` from `queue`; whether there was one.
bool EraseId(RequestQueue& queue, RequestId id) {
    const auto it = std::find_if(queue.begin(), queue.end(),
                                 [id](const auto& request) { return request->Id() == id; });
    if (it == queue.end()) return false;
    (*it)->SetState(RequestState::Cancelled);
    queue.erase(it);
    return true;
}

}  // namespace

DataService::DataService() : multi(curl_multi_init()), easy(Base::NewEasyHandle()) {
    worker.SetOwner(this);
    wakeup.Create(nullptr);
}

DataService::~DataService() { Shutdown(); }

bool DataService::Launch() {
    System::ScopedLock held(lock);
    return LaunchLocked();
}

bool DataService::LaunchLocked() {
    if (!workerStarted && !stopping) workerStarted = worker.Start(false);
    return workerStarted;
}

void DataService::SetIdCounterForTesting(RequestId value) {
    System::ScopedLock held(lock);
    idCounter = value;
}

RequestId DataService::Get(const char* url, HttpCallback callback, int userData) {
    return Enqueue(std::make_unique<Base::HttpRequest>(0, url, callback, userData));
}

RequestId DataService::Post(const char* url, const void* data, int length, HttpCallback callback,
                            int userData) {
    if (length < 0 || (data == nullptr && length != 0)) return 0;
    auto request = std::make_unique<Base::HttpRequest>(0, url, callback, userData);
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
        // The id is given out last, after everything that may throw, so
        // that ids follow queue order and a failure uses none up.
        pending.push_back(nullptr);
        idCounter = NextRequestId(idCounter);
        id = idCounter;
        request->SetId(id);
        pending.back() = std::move(request);
    }
    wakeup.Release();  // at its maximum it fails, and the worker is awake anyway
    return id;
}

void DataService::Cancel(RequestId id) {
    if (id == 0) return;
    System::ScopedLock held(lock);
    if (EraseId(pending, id) || EraseId(done, id)) return;
    if (running != nullptr && running->Id() == id) {
        running->SetState(RequestState::Cancelled);
        runningCancelled.store(true);
        // At worst the wake-up reaches the next transfer's first pass,
        // which then just looks again.
        if (multi != nullptr) curl_multi_wakeup(multi);
    }
}

bool DataService::IsCancelled() { return runningCancelled.load(); }

void DataService::SetRunning(CURLM*) {}

std::unique_ptr<Base::HttpRequest> DataService::TakePending() {
    System::ScopedLock held(lock);
    if (pending.empty()) return nullptr;
    std::unique_ptr<Base::HttpRequest> request = std::move(pending.front());
    pending.pop_front();
    request->SetState(RequestState::Running);
    running = request.get();
    runningCancelled.store(false);
    return request;
}

void DataService::Perform(Base::HttpRequest& request) {
    request.SetResponse(std::make_unique<DataResponse>());
    // Without handles nothing can be sent: the request completes like a
    // failed transfer, with status 0.
    if (multi == nullptr || easy == nullptr) return;
    Base::PerformTransfer(request.ToSend(), *request.Response(), easy, multi, this);
}

void DataService::WorkerLoop() {
    for (;;) {
        std::unique_ptr<Base::HttpRequest> request = TakePending();
        if (request == nullptr) {
            {
                System::ScopedLock held(lock);
                if (stopping && pending.empty()) return;
            }
            wakeup.Wait(platform::kInfinite);
            continue;
        }
        try {
            Perform(*request);
        } catch (const std::bad_alloc&) {
            // Handed back like a failed transfer: status 0, or no response.
        }
        bool wake = false;
        {
            System::ScopedLock held(lock);
            running = nullptr;
            // Performed during shutdown, or cancelled: nobody is called back.
            if (request->State() == RequestState::Running && !stopping) {
                request->SetState(RequestState::Done);
                wake = done.empty();
                done.push_back(std::move(request));
            }
        }
        request.reset();
        if (wake) WakeForHandOff();
    }
}

void DataService::Dispatch() {
    HandOffStarting();
    for (;;) {
        std::unique_ptr<Base::HttpRequest> request;
        bool more = false;
        {
            System::ScopedLock held(lock);
            if (done.empty()) return;
            request = std::move(done.front());
            done.pop_front();
            request->SetState(RequestState::HandedBack);
            more = !done.empty();
        }
        // So that a loop the callback runs (a modal dialog) hands back the
        // rest meanwhile.
        if (more) WakeForHandOff();
        Base::CompleteRequest(std::move(request));
        // The callback may have shut this service down; `done` is then empty.
    }
}

void DataService::Shutdown() {
    bool started = false;
    {
        System::ScopedLock held(lock);
        stopping = true;
        started = workerStarted;
    }
    if (started) {
        wakeup.Release();  // an idle worker ends now
        worker.Wait(platform::kInfinite);
        worker.Stop();
    } else {
        // No worker ever ran: what was queued is performed here, as the
        // worker would have, without callbacks.
        WorkerLoop();
    }
    RequestQueue left;
    {
        System::ScopedLock held(lock);
        left.swap(done);
        workerStarted = false;
    }
    left.clear();
    if (easy != nullptr) {
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    if (multi != nullptr) {
        curl_multi_cleanup(multi);
        multi = nullptr;
    }
}

}  // namespace Data
}  // namespace Http
