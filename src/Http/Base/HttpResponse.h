#pragma once

#include <curl/curl.h>

#include <cstdint>

#include "CurlStream/BufferWriter.h"
#include "Http/Base/HeaderList.h"

namespace Http {
namespace Base {

// What one transfer returned: status code and header lines, plus a body in
// the subclasses. Prepare binds the sinks to the easy handle before the
// transfer; Finish collects the results and unbinds them after it, on the
// same thread. From then on the response refers to nothing of the transfer.
class HttpResponse {
public:
    HttpResponse() = default;
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;
    virtual ~HttpResponse() = default;

    virtual void Prepare(CURL* handle);
    // Never throws: without memory for the header lines, the response has
    // none, and status 0.
    virtual void Finish(CURL* handle);
    virtual const char* Body() const { return nullptr; }
    virtual std::uint32_t BodyLength() const { return 0; }

    std::int32_t Code() const { return code; }
    // The transfer did not end well (cut short, timed out, refused by
    // libcurl, body not stored): whatever status line arrived, the answer
    // is incomplete, and status 0 says so. Headers and body stay.
    void MarkFailed() { code = 0; }
    const char* FindHeader(const char* name) const { return headers.Find(name); }

private:
    std::int32_t code = 0;
    HeaderList headers;
    // Collects the header text during the transfer; emptied by Finish.
    CurlStream::BufferWriter headerWriter;
};

}  // namespace Base
}  // namespace Http
