// A service for the hand-off's tests: it holds a count of requests ready for
// hand-off, made ready the way a worker does (the count, then the signal),
// and hands each back as a request whose callback the test chooses.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Http/Base/Async/AsyncServiceBase.h"
#include "Http/Base/Async/HttpRequest.h"
#include "platform/Platform.h"

namespace Http {
namespace Base {

class HandOffTestService : public AsyncServiceBase {
public:
    ~HandOffTestService() override {
        if (destroyed != nullptr) *destroyed = true;
    }

    // At each look for a ready request (under the service's lock, which
    // is recursive: it may run a nested loop).
    std::function<void(HandOffTestService&)> onDispatch;
    // As a request is handed back, with no lock held: may run a loop,
    // clean up, or throw.
    std::function<void()> onCallback;
    int dispatches = 0;  // looks, each Dispatch makes one at least
    int handedBack = 0;
    platform::ThreadId lastThread = 0;
    bool* destroyed = nullptr;

    // What a worker does once a request is ready for hand-off.
    void RequestReady() {
        {
            System::ScopedLock held(lock);
            ++ready;
        }
        handOff.Send();
    }

protected:
    std::unique_ptr<HttpRequest> TakeReadyLocked(bool& more) override {
        ++dispatches;
        lastThread = platform::CurrentThreadId();
        if (onDispatch) onDispatch(*this);
        if (ready == 0) return nullptr;
        more = --ready > 0;
        return std::make_unique<HttpRequest>("", [this](HttpResponse*) {
            ++handedBack;
            if (onCallback) onCallback();
        });
    }
    bool HasReadyLocked() const override { return ready > 0; }

private:
    int ready = 0;
};

}  // namespace Base
}  // namespace Http
