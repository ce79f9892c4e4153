#include "api/Lifecycle.h"

#include <memory>

#include "Http/Base/Transfer/CurlSession.h"

namespace Api {

Http::Data::DataService* dataService = nullptr;
Http::File::FileService* fileService = nullptr;

void HttpStartup() {
    if (dataService != nullptr) return;
    if (!Http::Base::CurlGlobalStartup()) return;
    // All or nothing: a start-up that runs out of memory leaves the library
    // as it found it, and the host may try again.
    try {
        auto data = std::make_unique<Http::Data::DataService>();
        data->Launch();
        auto file = std::make_unique<Http::File::FileService>();
        dataService = data.release();
        fileService = file.release();
    } catch (...) {
        Http::Base::CurlGlobalCleanup();
        throw;
    }
}

void HttpCleanup() {
    if (Http::Data::DataService* service = dataService) {
        service->Shutdown();
        dataService = nullptr;
        // From inside this service's own callback, its destruction completes
        // when that callback's Dispatch returns.
        Http::Base::AsyncServiceBase::Retire(service);
    }
    if (Http::File::FileService* service = fileService) {
        service->StopAll();
        fileService = nullptr;
        Http::Base::AsyncServiceBase::Retire(service);
    }
    Http::Base::CurlGlobalCleanup();
}

}  // namespace Api
