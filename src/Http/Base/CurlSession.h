#pragma once

#include <curl/curl.h>

namespace Http {
namespace Base {

// libcurl's process-wide state and the one share handle (DNS cache, cookies,
// TLS sessions) that every transfer uses while the library is started.
// Start-up initialises libcurl once and clean-up undoes exactly that, so a
// host that uses libcurl itself keeps its own initialisation: a second
// start-up, or a clean-up while not started, does nothing.
void CurlGlobalStartup();
void CurlGlobalCleanup();

// The fixed settings every easy handle of the library gets right after
// creation: the share handle (and with it the in-memory cookie engine),
// http and https only, at most kMaxRedirects redirects followed (never from
// https to http), 15 s connect and total time-outs, no signals, a 512 KiB
// receive buffer. `url` is the one the transfer starts from. Returns
// `handle`.
CURL* ApplyCommonOptions(CURL* handle, const char* url);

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
