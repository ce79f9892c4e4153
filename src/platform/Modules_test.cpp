// Apart from Platform_test.cpp: libcurl's header brings <windows.h> on
// Windows, whose macros rename some of the seam's functions.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "platform/Platform.h"

namespace {

TEST(PlatformModules, PinsTheModuleThatHoldsCodeAndNothingElse) {
    // libcurl's own code: a module, loaded, which can be pinned (twice too).
    const void* libcurlCode = reinterpret_cast<const void*>(&curl_version);
    EXPECT_TRUE(platform::PinModuleOf(libcurlCode));
    EXPECT_TRUE(platform::PinModuleOf(libcurlCode));
    // No module holds a thread's stack.
    int onTheStack = 0;
    EXPECT_FALSE(platform::PinModuleOf(&onTheStack));
}

}  // namespace
