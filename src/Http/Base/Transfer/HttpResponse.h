#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <memory>

#include "CurlStream/BufferWriter.h"
#include "CurlStream/FileWriter.h"
#include "Http/Base/Transfer/HeaderList.h"

namespace Http {
namespace Base {

// What one transfer returned: status code, header lines and the body, which
// is kept in memory or, for a download, written to a file (Body() and
// BodyLength() are then null and 0): Http::Data::DataResponse is this type,
// and Http::File::FileResponse chooses the file. Prepare binds the sinks to
// the easy handle before the transfer; Finish collects the results and
// unbinds them after it, on the same thread, closing a download's file.
// From then on the response refers to nothing of the transfer.
class HttpResponse {
public:
    // The body in memory, unless WriteBodyTo says otherwise.
    HttpResponse() = default;
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;
    virtual ~HttpResponse() = default;

    void Prepare(CURL* handle);
    // Never throws: without memory for the header lines, the response has
    // none, and status 0.
    void Finish(CURL* handle);
    const char* Body() const { return bodyFile == nullptr ? bodyBuffer.Data() : nullptr; }
    std::uint32_t BodyLength() const { return bodyFile == nullptr ? bodyBuffer.Length() : 0; }

    std::int32_t Code() const { return code; }
    // The transfer did not end well (cut short, timed out, refused by
    // libcurl, body not stored): whatever status line arrived, the answer
    // is incomplete, and status 0 says so. Headers and body stay.
    void MarkFailed() { code = 0; }
    const char* FindHeader(const char* name) const { return headers.Find(name); }

    // A download's: the body goes to a file.
    bool BodyInFile() const { return bodyFile != nullptr; }
    // Why the library refused what arrived, for the trace: "body-cap" (a
    // body in memory past its cap), "no-memory" (no memory for the headers
    // or for such a body), "file" (a download's file could not be
    // written); null when it refused nothing.
    const char* RefusedBecause() const;

protected:
    // Before the transfer: the body goes into the file `path`, opened when
    // its first bytes arrive. Throws std::bad_alloc when out of memory.
    void WriteBodyTo(const char* path);

private:
    CurlStream::CurlData& BodySink();

    std::int32_t code = 0;
    HeaderList headers;
    // Collects the header text during the transfer; emptied by Finish.
    CurlStream::BufferWriter headerWriter;
    // The headers could not be collected or parsed for want of memory.
    bool headersOutOfMemory = false;
    CurlStream::BufferWriter bodyBuffer;               // unless a download
    std::unique_ptr<CurlStream::FileWriter> bodyFile;  // a download's
};

}  // namespace Base
}  // namespace Http
