# Cross build for 32-bit Windows with MinGW-w64 (Debian's i686-w64-mingw32),
# run under Wine (32-bit Wine: only where the kernel runs 32-bit programs).
#
#   scripts/win32/setup.sh i686   # toolchains, Wine, libcurl (once)
#   cmake -S . -B build-win32 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-i686.cmake
#
# The libcurl prefix comes from -DKIV_CURL_PREFIX=..., else the environment
# variable KIV_WIN32_PREFIX, else /opt/kivhttp-win32.

set(CMAKE_SYSTEM_PROCESSOR x86)
set(KIV_MINGW_ARCH i686)
set(KIV_MINGW_PREFIX_VARIABLE KIV_WIN32_PREFIX)
set(KIV_MINGW_DEFAULT_PREFIX /opt/kivhttp-win32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake")
