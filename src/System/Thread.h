#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Platform.h"

namespace System {
namespace Thread {

// Owns one operating-system thread that runs the subclass's Run. Stopping is
// cooperative and nothing is ever terminated by force: RequestStop sets a
// flag that keeps a thread still held before Run from entering it, and that
// a Run may poll through StopRequested. The library's own Runs do not poll
// it: each ends when the work it was started for ends, which its owner
// brings about by its own means before Stop waits. One controlling thread
// drives an object at a time, and Stops a started thread before destroying
// it.
class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Lets a thread that was not stopped run on, unowned.
    virtual ~Thread();

    // Starts the thread, held before Run until Resume when `startSuspended`.
    // False if it is started already (until Stop) or cannot be created.
    bool Start(bool startSuspended);
    // Suspend counts as the platform keeps them: on POSIX, where a running
    // thread cannot be suspended, Suspend always fails and Resume only lets
    // a thread started suspended go.
    bool Suspend();
    bool Resume();
    // Lets a suspended thread go, then waits without limit for the thread to
    // end; false when nothing was started. The object may then start again.
    bool Wait();
    // Requests a stop, then waits as Wait does.
    bool Stop() {
        RequestStop();
        return Wait();
    }
    void RequestStop() { stopRequested.store(true); }

protected:
    virtual std::uint32_t Run() = 0;
    bool StopRequested() const { return stopRequested.load(); }

private:
    static unsigned KIV_PLATFORM_STDCALL ThreadProc(void* self);
    // Resumes once; the previous suspend count, or kSuspendFailed.
    std::uint32_t ResumeOnce();

    platform::Thread* thread = nullptr;  // from Start until Stop
    std::atomic<bool> stopRequested{false};
    bool suspended = false;  // what this object believes of its thread
};

}  // namespace Thread
}  // namespace System
