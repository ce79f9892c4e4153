#include "Http/Base/Transfer/CurlSession.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/Platform.h"

namespace Http {
namespace Base {

namespace {

constexpr long kTimeoutSeconds = 15;
// libcurl's receive buffer (16 KiB by default). A large body arrives in a
// tenth of the reads and passes of the transfer loop, which on loopback
// takes about a fifth off the client's CPU time per megabyte; the buffer is
// allocated per transfer and touched only as far as reads fill it (200
// downloads side by side peak near 32 MiB in all).
constexpr long kReceiveBufferBytes = 512 * 1024;

// Written only by start-up and clean-up, which the host never overlaps with
// other calls; atomic so that readers on worker threads need no lock.
std::atomic<CURLSH*> shareHandle{nullptr};
std::atomic<bool> globalInitDone{false};

// Idle easy handles of blocking calls; the pool is open while started.
constexpr std::size_t kPooledHandles = 4;
std::mutex poolLock;
std::vector<CURL*> idleHandles;
bool poolOpen = false;

// libcurl serialises access to each kind of shared data through these; one
// mutex per kind lets DNS look-ups and cookie updates proceed side by side.
std::mutex shareLocks[CURL_LOCK_DATA_LAST];

// Whether libcurl's code stays mapped until the process ends. Asked to
// (CURLOPT_QUICK_EXIT), libcurl stops waiting for a name lookup it gives up
// on, by a cancel, a time-out or a clean-up, and leaves the lookup's thread
// to end on its own: a resolver that never answers would otherwise hold
// whoever stops the transfer for the resolver's whole time-out (30 s), the
// host's start-up thread included. That thread runs libcurl's code, which
// a host unloading the library right after could unmap under it, so
// libcurl is pinned first, and the option set only once it is.
bool LibcurlPinned() {
    static const bool pinned =
        platform::PinModuleOf(reinterpret_cast<const void*>(&curl_easy_init));
    return pinned;
}

void LockShared(CURL*, curl_lock_data data, curl_lock_access, void*) { shareLocks[data].lock(); }
void UnlockShared(CURL*, curl_lock_data data, void*) { shareLocks[data].unlock(); }

}  // namespace

CURLSH* SharedHandle() { return shareHandle.load(std::memory_order_acquire); }

namespace {

// The share handle with its locks and every kind of data shared; null when
// libcurl has no memory for it.
CURLSH* NewShareHandle() {
    CURLSH* share = curl_share_init();
    if (share == nullptr) return nullptr;
    const bool ready =
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &LockShared) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &UnlockShared) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) == CURLSHE_OK &&
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (ready) return share;
    curl_share_cleanup(share);
    return nullptr;
}

}  // namespace

bool CurlGlobalStartup() {
    if (globalInitDone.load()) return true;
    if (curl_global_init(CURL_GLOBAL_WIN32) != CURLE_OK) return false;
    CURLSH* share = NewShareHandle();
    if (share == nullptr) {
        curl_global_cleanup();
        return false;
    }
    shareHandle.store(share, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(poolLock);
        poolOpen = true;
    }
    globalInitDone.store(true);
    return true;
}

void CurlGlobalCleanup() {
    if (!globalInitDone.exchange(false)) return;
    std::vector<CURL*> idle;
    {
        std::lock_guard<std::mutex> lock(poolLock);
        poolOpen = false;
        idle.swap(idleHandles);
    }
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    if (CURLSH* share = shareHandle.exchange(nullptr)) curl_share_cleanup(share);
    curl_global_cleanup();
}

CURL* CheckOutEasyHandle() {
    std::lock_guard<std::mutex> lock(poolLock);
    if (!poolOpen) return nullptr;
    if (idleHandles.empty()) {
        // Reserved now, so that returning it later cannot fail.
        idleHandles.reserve(kPooledHandles);
        return NewEasyHandle();
    }
    CURL* handle = idleHandles.back();
    idleHandles.pop_back();
    return handle;
}

void ReturnEasyHandle(CURL* handle) {
    if (handle == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(poolLock);
        if (poolOpen && idleHandles.size() < kPooledHandles) {
            idleHandles.push_back(handle);
            return;
        }
    }
    curl_easy_cleanup(handle);
}

CURL* NewEasyHandle() {
    CURL* handle = curl_easy_init();
    if (handle == nullptr || ApplyCommonOptions(handle) != nullptr) return handle;
    curl_easy_cleanup(handle);
    return nullptr;
}

namespace {

bool HasScheme(const char* url, const char* scheme) {
    return url != nullptr && curl_strnequal(url, scheme, std::strlen(scheme)) != 0;
}

}  // namespace

void ApplyUrlOptions(CURL* handle, const char* url) {
    // A transfer that started encrypted never continues in the clear.
    const bool encrypted = HasScheme(url, "https:");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, encrypted ? "https" : "http,https");
}

const char* SchemeRefusal(CURL* handle, const char* url) {
    char* reached = nullptr;
    if (handle == nullptr || curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &reached) != CURLE_OK) {
        reached = nullptr;
    }
    // Only the https rule refuses plain http, and only on a redirect.
    return HasScheme(url, "https:") && HasScheme(reached, "http:") ? "downgrade" : "scheme";
}

CURL* ApplyCommonOptions(CURL* handle) {
    // A handle that missed any of these (libcurl out of memory) would run
    // without the library's limits or its cookies: it is not used at all.
    bool set = true;
    const auto apply = [&](CURLcode result) { set = set && result == CURLE_OK; };
    if (CURLSH* share = SharedHandle()) {
        apply(curl_easy_setopt(handle, CURLOPT_SHARE, share));
        // Sharing cookie data does not switch a handle's cookie engine on;
        // an empty file name starts the in-memory engine and reads nothing.
        apply(curl_easy_setopt(handle, CURLOPT_COOKIEFILE, ""));
    }
    // Every other scheme libcurl knows (file, ftp, gopher, telnet...) would
    // read local files or send raw bytes anywhere.
    apply(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
    apply(curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    apply(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L));
    apply(curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects));
    apply(curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTimeoutSeconds));
    apply(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds));
    // Time-outs by alarm() would fire in whichever host thread they liked.
    apply(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
    apply(curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes));
    if (LibcurlPinned()) {
        // A libcurl older than 7.87 knows no such option and waits for the
        // lookup, as it always did: the handle is still good.
        const CURLcode quick = curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
        apply(quick == CURLE_UNKNOWN_OPTION ? CURLE_OK : quick);
    }
    return set ? handle : nullptr;
}

}  // namespace Base
}  // namespace Http
