// The library's C interface. Each export checks its arguments and forwards;
// no C++ exception crosses it: running out of memory gives the call's null
// or 0 result.
#include "kivHttp.h"

#include <exception>

#include "Http/Base/Trace/Trace.h"
#include "api/Lifecycle.h"
#include "api/SyncTransfers.h"

namespace {

using Api::dataService;
using Api::fileService;
using Http::Base::TraceKind;

Http::Base::HttpResponse* Unwrap(kivHttpResponse* response) {
    return reinterpret_cast<Http::Base::HttpResponse*>(response);
}

kivHttpResponse* Wrap(Http::Base::HttpResponse* response) {
    return reinterpret_cast<kivHttpResponse*>(response);
}

// The host's callback and user data as the services carry them.
Http::Base::Completion Deliver(HttpCallback callback, int userData) {
    if (callback == nullptr) return nullptr;
    return [callback, userData](Http::Base::HttpResponse* response) {
        callback(Wrap(response), userData);
    };
}

template <typename Result, typename Body>
Result Guarded(Result failed, Body body) noexcept {
    try {
        return body();
    } catch (...) {
        return failed;
    }
}

template <typename Body>
void Guarded(Body body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace

extern "C" {

KIV_API void KIV_CALL kivHttpStartup(void) {
    Guarded([] {
        // The trace's variable is read only by the call that starts the
        // library, once it has started.
        if (dataService != nullptr) return;
        Api::HttpStartup();
        if (dataService != nullptr) Http::Base::OpenTrace();
    });
}

KIV_API void KIV_CALL kivHttpCleanup(void) {
    Guarded([] { Api::HttpCleanup(); });
    Http::Base::CloseTrace();
}

KIV_API int KIV_CALL kivAsyncGet(const char* url, HttpCallback callback, int userData) {
    const int id =
        Guarded(0, [&] { return dataService ? dataService->Get(url, Deliver(callback, userData)) : 0; });
    // Only while started is there a trace to write to; refused then, the
    // worker could not be started.
    if (id == 0) Http::Base::TraceRefused(TraceKind::Queued, false, url, "no-queue");
    return id;
}

KIV_API int KIV_CALL kivAsyncPost(const char* url, const void* data, int length,
                                  HttpCallback callback, int userData) {
    // A negative length, or a length with no bytes behind it: nothing is
    // queued and no id is used up. Null data of length 0 is an empty POST.
    if (length < 0 || (data == nullptr && length != 0)) {
        Http::Base::TraceRefused(TraceKind::Queued, true, url, "bad-argument");
        return 0;
    }
    const int id = Guarded(0, [&] {
        return dataService ? dataService->Post(url, data, length, Deliver(callback, userData)) : 0;
    });
    if (id == 0) Http::Base::TraceRefused(TraceKind::Queued, true, url, "no-queue");
    return id;
}

KIV_API void KIV_CALL kivAsyncCancel(int id) {
    Http::Base::TraceCancel(TraceKind::Queued, id);
    Guarded([&] {
        if (dataService) dataService->Cancel(id);
    });
}

KIV_API int KIV_CALL kivAsyncDownload(const char* url, const char* path, HttpCallback callback,
                                      int userData) {
    if (url == nullptr || path == nullptr) {
        Http::Base::TraceRefused(TraceKind::Download, false, url, "bad-argument");
        return 0;
    }
    const int id = Guarded(0, [&] {
        return fileService ? fileService->StartDownload(url, path, Deliver(callback, userData)) : 0;
    });
    if (id == 0) Http::Base::TraceRefused(TraceKind::Download, false, url, "no-thread");
    return id;
}

KIV_API void KIV_CALL kivAsyncCancelDownload(int id) {
    Http::Base::TraceCancel(TraceKind::Download, id);
    Guarded([&] {
        if (fileService) fileService->CancelDownload(id);
    });
}

KIV_API kivHttpResponse* KIV_CALL kivSyncGet(const char* url) {
    return Guarded<kivHttpResponse*>(nullptr, [&] { return Wrap(Api::SyncGet(url)); });
}

KIV_API kivHttpResponse* KIV_CALL kivSyncPost(const char* url, const void* data, int length) {
    return Guarded<kivHttpResponse*>(nullptr, [&] { return Wrap(Api::SyncPost(url, data, length)); });
}

KIV_API kivHttpResponse* KIV_CALL kivSyncDownload(const char* url, const char* path) {
    return Guarded<kivHttpResponse*>(nullptr, [&] { return Wrap(Api::SyncDownload(url, path)); });
}

KIV_API int KIV_CALL kivSyncPostFile(void) { return 0; }

KIV_API int KIV_CALL kivAsyncPostFile(void) { return 0; }

KIV_API int KIV_CALL kivGetHttpCode(kivHttpResponse* response) {
    return response ? Unwrap(response)->Code() : 0;
}

KIV_API const char* KIV_CALL kivGetHttpHeader(kivHttpResponse* response, const char* name) {
    if (response == nullptr || name == nullptr) return nullptr;
    return Unwrap(response)->FindHeader(name);
}

KIV_API const char* KIV_CALL kivGetHttpBody(kivHttpResponse* response) {
    return response ? Unwrap(response)->Body() : nullptr;
}

KIV_API int KIV_CALL kivGetHttpBodyLen(kivHttpResponse* response) {
    return response ? static_cast<int>(Unwrap(response)->BodyLength()) : 0;
}

KIV_API void KIV_CALL kivFreeHttp(kivHttpResponse* response) { delete Unwrap(response); }

}  // extern "C"
