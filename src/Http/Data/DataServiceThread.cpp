/*
 * The worker thread's body: runs its owner's worker loop, then returns 0.
 */
#include "Http/Data/DataServiceThread.h"

#include "Http/Data/DataService.h"

namespace Http {
namespace Data {

std::uint32_t DataServiceThread::Run() {
    owner->WorkerLoop();
    return 0;
}

}  // namespace Data
}  // namespace Http
