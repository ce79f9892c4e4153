#pragma once

#include "Http/Base/Transfer/HttpResponse.h"

namespace Http {
namespace Data {

// The response of a GET or a POST: the body in memory, as every response
// keeps it unless told otherwise. With nothing to add it needs no type of
// its own, only the name that the queue and the blocking calls use.
using DataResponse = Base::HttpResponse;

}  // namespace Data
}  // namespace Http
