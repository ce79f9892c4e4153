#pragma once

#include <string>

#include "Http/Base/Async/HttpRequest.h"
#include "Http/Base/Async/TransferRunner.h"
#include "System/Thread.h"

namespace Http {
namespace File {

class FileService;

// One download: a thread of its own that performs one GET into a file, and
// the request record that carries the response back to the host. Its state
// is its service's to change, under the service's lock. Its transfer reads
// the state without the lock, so a cancel is seen as soon as it
// interrupts the transfer.
class FileRequest : public System::Thread::Thread, public Base::HttpRequest {
public:
    FileRequest(const char* url, Base::Completion completion, FileService* owner,
                const char* path);

    // After the state became Cancelled: the transfer gives up at once
    // instead of at its next pass.
    void InterruptTransfer() { runner.Interrupt(); }

    // Under the service's lock: the clean-up stopped it, not a cancel.
    bool stoppedByCleanup = false;

    // Its body goes to its file.
    std::unique_ptr<Base::HttpResponse> NewResponse() const override;

protected:
    std::uint32_t Run() override;

private:

    std::string path;
    FileService* owner;
    Base::TransferRunner runner{Base::TraceKind::Download};
};

}  // namespace File
}  // namespace Http
