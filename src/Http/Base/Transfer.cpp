#include "Http/Base/Transfer.h"

#include "Http/Base/CurlSession.h"
#include "Http/Base/TransferLoop.h"

namespace Http {
namespace Base {

namespace {

// Adapts a TransferControl to the loop's check.
struct ControlCheck {
    TransferControl* control;
    bool IsCancelled() { return control->IsCancelled(); }
};

bool RunOnMulti(CURL* easy, CURLM* multi, TransferControl* control) {
    curl_multi_add_handle(multi, easy);
    bool finished = false;
    if (control != nullptr) {
        control->SetRunning(multi);
        // A cancel made before the handle was published is seen here.
        if (!control->IsCancelled()) {
            ControlCheck check{control};
            finished = RunTransfer(multi, &check);
        }
        control->SetRunning(nullptr);
    } else {
        finished = RunTransfer<ControlCheck>(multi, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    return finished;
}

}  // namespace

void SetOutgoing(CURL* handle, const Outgoing& outgoing) {
    curl_easy_setopt(handle, CURLOPT_URL, outgoing.url);
    if (outgoing.body != nullptr) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        outgoing.body->Attach(handle, CurlStream::StreamMode::Read);
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
}

bool PerformTransfer(const Outgoing& outgoing, HttpResponse& response, CURLM* multi,
                     TransferControl* control) {
    // Without a handle (libcurl out of memory) the response stays as
    // created: status 0.
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return true;
    ApplyCommonOptions(easy, outgoing.url);
    SetOutgoing(easy, outgoing);
    response.Prepare(easy);
    bool finished = true;
    if (multi == nullptr) {
        curl_easy_perform(easy);
    } else {
        finished = RunOnMulti(easy, multi, control);
    }
    if (outgoing.body != nullptr) outgoing.body->Detach(easy);
    response.Finish(easy);
    curl_easy_cleanup(easy);
    return finished;
}

}  // namespace Base
}  // namespace Http
