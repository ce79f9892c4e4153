#pragma once

#include <curl/curl.h>

#include <memory>

#include "Http/Base/Async/AsyncServiceBase.h"
#include "Http/Base/Async/HttpRequest.h"
#include "Http/Base/Async/TransferRunner.h"
#include "System/Semaphore.h"
#include "System/Thread.h"

namespace Http {
namespace Data {

class DataService;

// The data service's one worker: runs the service's worker loop, which ends
// when the service shuts down.
class DataServiceThread : public System::Thread::Thread {
public:
    void SetOwner(DataService* service) { owner = service; }

protected:
    std::uint32_t Run() override;

private:
    DataService* owner = nullptr;
};

// Queued GET and POST requests, performed one at a time in arrival order by
// one worker thread and handed back on the start-up thread.
//
// The base's `book` holds every live request in the list of its state: Get
// or Post adds it Pending; the worker moves it to Running, performs it, and
// moves it on to Done, owing the hand-off if nothing else was Done (sent as
// its next transfer first waits, or at once when none follows); Dispatch
// takes the Done ones in order and calls back. The book finds any of them
// from its id, so a cancel costs the same however many are queued: pending
// or done, the request is deleted; running, it is moved to Cancelled and
// its transfer interrupted, and the worker deletes it. `lock` guards all
// of that and is never held during a transfer or a callback.
class DataService : public Base::AsyncServiceBase {
public:
    DataService();
    ~DataService() override;

    // Starts the worker; false if its wake-up or its thread could not be
    // created. Until it has started, every Get and Post tries again, and
    // returns 0 if it fails.
    bool Launch();

    // Both return the new request's id, never 0. Post copies the bytes before
    // it returns; `length` is not negative, and `data` is null only when it
    // is 0: the exports refuse other buffers first.
    RequestId Get(const char* url, Base::Completion completion);
    RequestId Post(const char* url, const void* data, int length, Base::Completion completion);

    // Drops the request without a callback, stopping its transfer at once
    // if it runs. Ids of no pending, running or done request are ignored.
    void Cancel(RequestId id);

    // Lets the worker perform everything pending (calling nobody back),
    // ends it, and deletes every request left. Safe to repeat.
    void Shutdown();

    // The worker's loop, until Shutdown.
    void WorkerLoop();

    // Lets tests start the id sequence anywhere.
    void SetIdCounterForTesting(RequestId value);

private:
    RequestId Enqueue(std::unique_ptr<Base::HttpRequest> request);
    bool LaunchLocked();
    // Moves the next pending request to Running; null when there is none.
    Base::HttpRequest* TakePending();
    // Moves the worker's request on to Done, or deletes it when it was
    // cancelled or performed during shutdown; whether nothing else was Done.
    bool FinishRunning(Base::HttpRequest& request);

    bool workerStarted = false;
    bool stopping = false;

    // Released once per request queued, and to end an idle worker.
    System::Semaphore wakeup;
    bool wakeupReady = false;
    DataServiceThread worker;
    // The worker's handles, kept across requests so that connections are
    // reused; only the worker transfers on them.
    Base::TransferRunner runner{Base::TraceKind::Queued};
    CURL* easy = nullptr;
    // What finishing the last request left owed, the worker's own.
    Base::DeferredHandOff deferredHandOff{handOff};
};

}  // namespace Data
}  // namespace Http
