#pragma once

#include "Http/Base/Transfer/HttpResponse.h"

namespace Http {
namespace Data {

// The response of a GET or a POST: the body in memory.
class DataResponse final : public Base::HttpResponse {};

}  // namespace Data
}  // namespace Http
