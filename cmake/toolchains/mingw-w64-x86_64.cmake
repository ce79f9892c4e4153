# Cross build for 64-bit Windows with MinGW-w64 (Debian's
# x86_64-w64-mingw32), run under wine64.
#
#   scripts/win32/setup.sh x86_64   # toolchains, Wine, libcurl (once)
#   cmake -S . -B build-win64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
#
# The libcurl prefix comes from -DKIV_CURL_PREFIX=..., else the environment
# variable KIV_WIN64_PREFIX, else /opt/kivhttp-win64.

set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(KIV_MINGW_ARCH x86_64)
set(KIV_MINGW_PREFIX_VARIABLE KIV_WIN64_PREFIX)
set(KIV_MINGW_DEFAULT_PREFIX /opt/kivhttp-win64)
include("${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake")
