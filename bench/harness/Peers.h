// The contenders of the request-rate pairs, the raw libcurl they are held
// against, and the callbacks that more than one row hands the library.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "kivHttp.h"

namespace kivbench {

// ---- raw libcurl with the library's options -------------------------------------

extern CURLSH* rawShare;

// The share handle as the library sets it up; before it, raw easy handles
// share nothing, like the library's blocking calls before start-up.
void RawStartup();

std::size_t AppendTo(char* data, std::size_t size, std::size_t count, void* target);
std::size_t WriteTo(char* data, std::size_t size, std::size_t count, void* file);

struct RawBuffers {
    std::string headers;
    std::string body;
};

// An easy handle with the library's options; `buffers`, when given, takes
// the headers and the body.
CURL* RawEasy(const std::string& url, RawBuffers* buffers);
long RawCode(CURL* easy);
// `count` GETs on one easy handle; returns how many came back wrong.
int RawGetsOn(CURL* easy, RawBuffers& buffers, int count, long expect);

// ---- contenders of the request-rate pairs ----------------------------------------

// Each returns requests per second over a block of settings.n requests.
double KivBlockingGets(const std::string& url, long expect);
double KivBlockingPosts(const std::string& url, const std::string& data);
// All `count` (by default N) queued at once, then drained through the loop,
// as a host that fires off a burst of requests would.
double KivQueuedGets(const std::string& url, long expect, int count = 0);
double RawFreshGets(const std::string& url, long expect);
double RawFreshPosts(const std::string& url, const std::string& data);
// One easy handle for the whole block: libcurl keeps its connection alive.
double RawReusedGets(const std::string& url, long expect);
double HttplibReusedGets(const std::string& path, long expect);

// For the children that count what requests cost (rows 2f, 9f, 9i): starts
// the library and the raw peer, makes `warmup` 1 KiB GETs, calls begin(),
// makes `count` more, calls end(), and cleans up. `what`: "queue"
// (kivAsyncGet drained through the loop, as rows 2 and 9 do), "sync"
// (kivSyncGet while started) or "raw" (raw libcurl on one reused easy
// handle). Prints `count`; returns the exit status, 1 after a bad response
// (`label` names the child in the message).
int MarkedGets(const char* label, const std::string& what, int count, int warmup,
               void (*begin)(), void (*end)());

// ---- callbacks shared by rows ------------------------------------------------------

struct QueueBlock {
    int done = 0;
    int bad = 0;
    long expect = 0;
};
extern QueueBlock queueBlock;
void KIV_CALL OnQueued(kivHttpResponse* response, int);

struct DownloadState {
    bool done = false;
    int code = 0;
};
extern DownloadState downloadState;
void KIV_CALL OnDownload(kivHttpResponse* response, int);

// The callback of a transfer that is to be cancelled, counting the calls
// that nonetheless come: there must be none.
extern int cancelledCallbacks;
void KIV_CALL OnCancelledTransfer(kivHttpResponse* response, int);

}  // namespace kivbench
