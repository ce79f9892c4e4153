#pragma once

#include <curl/curl.h>

#include <atomic>
#include <deque>
#include <memory>

#include "CurlStream/BufferReader.h"
#include "Http/Base/AsyncServiceBase.h"
#include "Http/Base/HttpRequest.h"
#include "Http/Base/Transfer.h"
#include "Http/Data/DataServiceThread.h"
#include "System/CriticalSection.h"
#include "System/Semaphore.h"

namespace Http {
namespace Data {

// Queued GET and POST requests, performed one at a time in arrival order by
// one worker thread and handed back on the start-up thread.
//
// The path of one request: Get or Post appends it to `pending` (Pending);
// the worker takes it (Running), performs it, and moves it to `done`
// (Done), waking the start-up thread if `done` was empty; Dispatch takes
// everything in `done` in order and calls back (HandedBack). A cancel
// finds the request by id in one place under `lock`: pending or done, it is
// deleted; running, it is marked Cancelled and its transfer woken, and the
// worker deletes it. `lock` guards all of that and is never held during a
// transfer or a callback.
class DataService : public Base::AsyncServiceBase, private Base::TransferControl {
public:
    DataService();
    ~DataService() override;

    // Starts the worker; false if the thread could not be created. Until it
    // has started, every Get and Post tries again, and returns 0 if it fails.
    bool Launch();

    // Both return the new request's id, never 0; Post copies the bytes before
    // it returns, and returns 0 (queuing nothing) for a negative length or
    // null data with a non-zero length.
    RequestId Get(const char* url, HttpCallback callback, int userData);
    RequestId Post(const char* url, const void* data, int length, HttpCallback callback,
                   int userData);

    // Drops the request without a callback, stopping its transfer at once
    // if it runs. Ids of no pending, running or done request are ignored.
    void Cancel(RequestId id);

    // Lets the worker perform everything pending (calling nobody back),
    // ends it, and deletes every request left. Safe to repeat.
    void Shutdown();

    void Dispatch() override;

    // The worker's loop, until Shutdown.
    void WorkerLoop();

    // Lets tests start the id sequence anywhere.
    void SetIdCounterForTesting(RequestId value);

private:
    RequestId Enqueue(std::unique_ptr<Base::HttpRequest> request);
    bool LaunchLocked();
    // The next pending request, now Running; null when there is none.
    std::unique_ptr<Base::HttpRequest> TakePending();
    void Perform(Base::HttpRequest& request);

    // The running transfer's cancel check and wake-up.
    bool IsCancelled() override;
    void SetRunning(CURLM* multi) override;

    System::CriticalSection lock;
    RequestId idCounter = 0;
    bool workerStarted = false;
    bool stopping = false;
    std::deque<std::unique_ptr<Base::HttpRequest>> pending;
    Base::HttpRequest* running = nullptr;  // owned by the worker meanwhile
    // Set with the running request's state, read by its transfer loop at
    // every pass without the lock.
    std::atomic<bool> runningCancelled{false};
    std::deque<std::unique_ptr<Base::HttpRequest>> done;

    System::Semaphore wakeup;
    DataServiceThread worker;
    // The worker's handles, made with the service and kept across requests
    // so that connections are reused; only the worker transfers on them,
    // and Cancel wakes `multi`, which lives until Shutdown.
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
};

}  // namespace Data
}  // namespace Http
