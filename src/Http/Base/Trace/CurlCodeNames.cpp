// libcurl's result codes by name, as the curl.h the library is built
// against spells them, for the trace: a name can be searched for where a
// number cannot. The table is made from that header at build time
// (cmake/KivCurlCodes.cmake), so a newer libcurl's codes are named too.
#include "Http/Base/Trace/Trace.h"

namespace Http {
namespace Base {

const char* CurlCodeName(CURLcode code) {
    // Comparisons rather than a switch: nothing to warn about whatever the
    // header adds, and no clash should two names share a value.
#define KIV_CURL_CODE(name) \
    if (code == (name)) return #name;
#include "Http/Base/Trace/CurlCodeTable.inc"
#undef KIV_CURL_CODE
    return "CURLE_UNKNOWN";
}

}  // namespace Base
}  // namespace Http
