#include "Http/Base/Async/TransferRunner.h"

#include <new>

namespace Http {
namespace Base {

void TransferRunner::Perform(HttpRequest& request, CURL* easy, TransferWatch& watch) {
    try {
        request.SetResponse(request.NewResponse());
        PerformTransfer(request.ToSend(), *request.Response(),
                        {kind, request.Id(), easy, multi, &watch});
    } catch (const std::bad_alloc&) {
        // Handed back like a failed transfer: status 0, or no response.
    }
}

}  // namespace Base
}  // namespace Http
