#pragma once

#include "Http/Base/Transfer/HttpResponse.h"

namespace Http {
namespace File {

// The response of a download: status and header lines, the body in a file
// (Body() is null and BodyLength() 0). A type of its own because only a
// download may send a body to a file: SetPath opens what HttpResponse
// keeps protected.
class FileResponse final : public Base::HttpResponse {
public:
    // Before the transfer: the file the body goes to, created or truncated
    // when its first bytes arrive; the response keeps its own copy of the
    // path. Throws std::bad_alloc when out of memory.
    void SetPath(const char* path) { WriteBodyTo(path); }
};

}  // namespace File
}  // namespace Http
