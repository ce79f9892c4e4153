/*
 * Hooks the in-memory body writer onto a transfer's handle after the base response's setup,
 * detaches it after the base finishes, and reads the body back from it.
 */
#include "Http/Data/DataResponse.h"

namespace Http {
namespace Data {

void DataResponse::Prepare(CURL* handle) {
    HttpResponse::Prepare(handle);
    bodyWriter.Attach(handle, CurlStream::StreamMode::Write);
}

void DataResponse::Finish(CURL* handle) {
    HttpResponse::Finish(handle);
    bodyWriter.Detach(handle);
}

const char* DataResponse::Body() const { return bodyWriter.Data(); }

std::uint32_t DataResponse::BodyLength() const { return bodyWriter.Length(); }

}  // namespace Data
}  // namespace Http
