#pragma once

#include <curl/curl.h>

namespace Http {
namespace Base {

// libcurl's process-wide state and the one share handle (DNS cache, cookies,
// TLS sessions) that every transfer uses while the library is started.
// Start-up initialises libcurl once and clean-up undoes exactly that, so a
// host that uses libcurl itself keeps its own initialisation: a second
// start-up, or a clean-up while not started, does nothing. Start-up is all
// or nothing: false, with nothing initialised, when libcurl could not be
// initialised or had no memory for the share handle.
bool CurlGlobalStartup();
void CurlGlobalCleanup();

// The fixed settings every easy handle of the library gets right after
// creation, kept for all its transfers: the share handle (and with it the
// in-memory cookie engine), http and https only, at most kMaxRedirects
// redirects followed, the connect and total time-outs of README's "Fixed
// settings", no signals, a 512 KiB receive buffer, and no wait for a name lookup given up on (its
// thread ends on its own; libcurl's module is pinned for it). Returns
// `handle`, or null when libcurl refused any of them (out of memory): such
// a handle must not be used.
CURL* ApplyCommonOptions(CURL* handle);

// The settings that depend on the URL a transfer starts from: it follows no
// redirect from https to plain http.
void ApplyUrlOptions(CURL* handle, const char* url);

// Why the scheme rules above refused a transfer that started at `url` and
// ended, refused, at `handle`'s effective URL: "downgrade" (a redirect from
// https to plain http) or "scheme" (any other scheme than those two).
const char* SchemeRefusal(CURL* handle, const char* url);

// A new easy handle with the common options; null when libcurl has no
// memory.
CURL* NewEasyHandle();

// The share handle, or null while the library is not started.
CURLSH* SharedHandle();

// While the library is started, blocking calls reuse easy handles, and with
// them their connections: each call checks one out for itself (libcurl
// allows no two threads on one handle or connection cache) and returns it
// afterwards. Null when not started: the call then uses a fresh handle and
// shares nothing. Returning a handle after clean-up, or beyond the pool's
// size, cleans it up.
CURL* CheckOutEasyHandle();
void ReturnEasyHandle(CURL* handle);

constexpr long kMaxRedirects = 30;

}  // namespace Base
}  // namespace Http
