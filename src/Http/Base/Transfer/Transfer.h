#pragma once

#include <curl/curl.h>

#include "CurlStream/BufferReader.h"
#include "Http/Base/RequestId.h"
#include "Http/Base/Trace/Trace.h"
#include "Http/Base/Transfer/HttpResponse.h"

namespace Http {
namespace Base {

// What the cancellable loop asks of the one it runs a transfer for.
class TransferWatch {
public:
    virtual bool IsCancelled() const = 0;
    // Before each wait for the network, having sent what it could: a moment
    // when the thread would sit idle anyway.
    virtual void WillWait() {}
    // Once it has stopped a transfer: why, in one word.
    virtual const char* StopReason() const { return "cancelled"; }

protected:
    ~TransferWatch() = default;
};

// What goes out: the URL, and for a POST its body (null for a GET).
struct Outgoing {
    const char* url;
    CurlStream::BufferReader* body;
};

// URL (and the redirect rule that depends on it), method and body reader
// on `handle`; after the common options.
void SetOutgoing(CURL* handle, const Outgoing& outgoing);

// How a transfer runs, and who it is for, as the trace names it.
struct TransferWay {
    TraceKind kind;
    RequestId id;
    // A handle to reuse, made by NewEasyHandle (every option a transfer
    // sets is set again by the next, so it needs no reset, and keeps its
    // connections); null makes a fresh one, cleaned up afterwards.
    CURL* reusable;
    // Blocking callers pass no multi handle and no watch, and the transfer
    // runs in curl_easy_perform. Asynchronous ones pass their runner's
    // multi handle (left with no easy handle in it afterwards; null when
    // libcurl had no memory for one, and nothing is sent) and a watch, and
    // the transfer runs in the cancellable loop until it ends or the watch
    // says it is cancelled.
    CURLM* multi;
    TransferWatch* watch;
};

// The one recipe of every transfer: an easy handle with the fixed options,
// the outgoing side, the response's sinks; run; finish; and, with the trace
// on, its one line, written before this returns. Returns false when it was
// cancelled; the response is finished either way, holding what arrived,
// with status 0 unless libcurl reported success.
bool PerformTransfer(const Outgoing& outgoing, HttpResponse& response, const TransferWay& way);

}  // namespace Base
}  // namespace Http
