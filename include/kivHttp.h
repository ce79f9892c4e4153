/*
 * kivHttp: a small HTTP client for desktop host programs, over libcurl.
 *
 * Three ways in:
 *   - blocking calls (kivSyncGet, kivSyncPost, kivSyncDownload) run one
 *     transfer on the calling thread and return a response;
 *   - queued requests (kivAsyncGet, kivAsyncPost) are performed one at a time,
 *     in arrival order, by one worker thread;
 *   - downloads (kivAsyncDownload) each run on a thread of their own.
 *
 * Asynchronous results come back on the thread that called kivHttpStartup
 * (the start-up thread), inside its message loop's retrieval of a message:
 * GetMessage/PeekMessage on Windows, kmsgGetMessage/kmsgPeekMessage
 * (kivMsgLoop.h) on POSIX. The callback owns the response it receives and
 * frees it with kivFreeHttp.
 *
 * No call reports an error: a rejected call returns null or 0, and a failed
 * transfer returns a response whose status code is 0. A non-zero status
 * means the whole answer arrived.
 *
 * Each function's rules (arguments, results, threads, ownership) are on its
 * reference page, docs/reference/<function>.md, installed as the manual
 * page <function>(3) where the manual is; the settings every transfer
 * shares (schemes, redirects, time-outs, cookies, proxies) are in README.md,
 * "Fixed settings".
 *
 * Example:
 *
 *     static void KIV_CALL OnDone(kivHttpResponse* r, int userData) {
 *         printf("%d: %d, %d bytes\n", userData, kivGetHttpCode(r), kivGetHttpBodyLen(r));
 *         kivFreeHttp(r);
 *     }
 *     kivHttpStartup();
 *     kivAsyncGet("http://example.com/", OnDone, 7);
 *     ... run the thread's message loop ...
 *     kivHttpCleanup();
 */
#ifndef KIV_HTTP_H
#define KIV_HTTP_H

/* KIV_HTTP_VERSION_MAJOR, _MINOR, _PATCH, KIV_HTTP_VERSION (one number to
 * compare, 10203 for 1.2.3) and KIV_HTTP_VERSION_STRING. */
#include "kivHttpVersion.h"

#if defined(_WIN32)
#define KIV_CALL __cdecl /* caller cleans the stack */
/* The library's .def file alone decides what kivHttp.dll exports; hosts
 * call through the import table. */
#if defined(KIV_BUILDING)
#define KIV_API
#else
#define KIV_API __declspec(dllimport)
#endif
#else
#define KIV_CALL
#if defined(KIV_BUILDING)
#define KIV_API __attribute__((visibility("default")))
#else
#define KIV_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A response: status code, the header lines of the last response received
 * (without Set-Cookie lines) and, for GET and POST, the body. Opaque; owned by
 * whoever received it until passed to kivFreeHttp. */
typedef struct kivHttpResponse kivHttpResponse;

/* Completion callback, run on the start-up thread. It receives ownership of
 * `response` (free it with kivFreeHttp) and the caller's `userData`. */
typedef void(KIV_CALL* HttpCallback)(kivHttpResponse* response, int userData);

/* ---- lifetime ----------------------------------------------------------- */

/* Starts the library; the calling thread becomes the start-up thread and
 * must run a message loop.
 * See docs/reference/kivHttpStartup.md. */
KIV_API void KIV_CALL kivHttpStartup(void);

/* Stops the library: performs what is still queued (without callbacks),
 * stops every download and releases everything.
 * See docs/reference/kivHttpCleanup.md. */
KIV_API void KIV_CALL kivHttpCleanup(void);

/* ---- blocking transfers (need no start-up) ------------------------------ */

/* Blocking GET of `url`; a new response, or null.
 * See docs/reference/kivSyncGet.md. */
KIV_API kivHttpResponse* KIV_CALL kivSyncGet(const char* url);

/* Blocking POST of `length` bytes at `data` to `url`; a new response, or
 * null.
 * See docs/reference/kivSyncPost.md. */
KIV_API kivHttpResponse* KIV_CALL kivSyncPost(const char* url, const void* data, int length);

/* Blocking GET of `url` into the file `path`; a new response without a
 * body, or null.
 * See docs/reference/kivSyncDownload.md. */
KIV_API kivHttpResponse* KIV_CALL kivSyncDownload(const char* url, const char* path);

/* Placeholders: return 0 and do nothing.
 * See docs/reference/kivSyncPostFile.md and docs/reference/kivAsyncPostFile.md. */
KIV_API int KIV_CALL kivSyncPostFile(void);
KIV_API int KIV_CALL kivAsyncPostFile(void);

/* ---- queued requests ---------------------------------------------------- */

/* Queues a GET whose response comes back to `callback`; its id, or 0.
 * See docs/reference/kivAsyncGet.md. */
KIV_API int KIV_CALL kivAsyncGet(const char* url, HttpCallback callback, int userData);

/* Queues a POST of a copy of `length` bytes at `data`, whose response
 * comes back to `callback`; its id, or 0.
 * See docs/reference/kivAsyncPost.md. */
KIV_API int KIV_CALL kivAsyncPost(const char* url, const void* data, int length,
                                  HttpCallback callback, int userData);

/* Cancels a queued GET or POST by id, without waiting.
 * See docs/reference/kivAsyncCancel.md. */
KIV_API void KIV_CALL kivAsyncCancel(int id);

/* ---- downloads ---------------------------------------------------------- */

/* Starts a download of `url` into the file `path` on a thread of its own,
 * whose response comes back to `callback`; its id, or 0.
 * See docs/reference/kivAsyncDownload.md. */
KIV_API int KIV_CALL kivAsyncDownload(const char* url, const char* path, HttpCallback callback,
                                      int userData);

/* Stops a download by id and waits for its thread.
 * See docs/reference/kivAsyncCancelDownload.md. */
KIV_API void KIV_CALL kivAsyncCancelDownload(int id);

/* ---- responses ---------------------------------------------------------- */

/* The HTTP status code; 0 when none was received.
 * See docs/reference/kivGetHttpCode.md. */
KIV_API int KIV_CALL kivGetHttpCode(kivHttpResponse* response);

/* The value of the first header line named `name` (any letter case), or
 * null.
 * See docs/reference/kivGetHttpHeader.md. */
KIV_API const char* KIV_CALL kivGetHttpHeader(kivHttpResponse* response, const char* name);

/* The body bytes followed by a NUL, or null.
 * See docs/reference/kivGetHttpBody.md. */
KIV_API const char* KIV_CALL kivGetHttpBody(kivHttpResponse* response);

/* The number of body bytes.
 * See docs/reference/kivGetHttpBodyLen.md. */
KIV_API int KIV_CALL kivGetHttpBodyLen(kivHttpResponse* response);

/* Frees a response and everything obtained from it; null is ignored.
 * See docs/reference/kivFreeHttp.md. */
KIV_API void KIV_CALL kivFreeHttp(kivHttpResponse* response);

#ifdef __cplusplus
}
#endif

#endif /* KIV_HTTP_H */
