#pragma once

#include <cstdint>

namespace Http {

using RequestId = std::int32_t;

// The id after `last`: wraps from the largest positive id through the
// negatives (two's complement, without signed overflow) and skips 0.
inline RequestId NextRequestId(RequestId last) {
    auto next = static_cast<RequestId>(static_cast<std::uint32_t>(last) + 1u);
    if (next == 0) next = 1;
    return next;
}

}  // namespace Http
