#pragma once

#include <cstdint>

namespace Http {

using RequestId = std::int32_t;

}  // namespace Http
