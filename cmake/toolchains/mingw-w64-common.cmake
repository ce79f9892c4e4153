# What the MinGW-w64 toolchain files share; they set, before including it:
#   CMAKE_SYSTEM_PROCESSOR
#   KIV_MINGW_ARCH             i686 or x86_64 (the triple is ARCH-w64-mingw32)
#   KIV_MINGW_PREFIX_VARIABLE  environment variable naming the libcurl prefix
#   KIV_MINGW_DEFAULT_PREFIX   the prefix when neither it nor KIV_CURL_PREFIX is set

set(CMAKE_SYSTEM_NAME Windows)

set(KIV_MINGW_TRIPLE ${KIV_MINGW_ARCH}-w64-mingw32)

# The -posix compilers: the default (win32 thread model) ones have no
# std::thread / std::mutex.
set(CMAKE_C_COMPILER   ${KIV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${KIV_MINGW_TRIPLE}-windres)
# Binutils: say so explicitly, the "-posix" suffix defeats CMake's guess.
find_program(CMAKE_AR      ${KIV_MINGW_TRIPLE}-ar      REQUIRED)
find_program(CMAKE_RANLIB  ${KIV_MINGW_TRIPLE}-ranlib  REQUIRED)
find_program(CMAKE_NM      ${KIV_MINGW_TRIPLE}-nm)
find_program(CMAKE_OBJDUMP ${KIV_MINGW_TRIPLE}-objdump)
find_program(CMAKE_STRIP   ${KIV_MINGW_TRIPLE}-strip)
find_program(CMAKE_DLLTOOL ${KIV_MINGW_TRIPLE}-dlltool)

# ---- libcurl prefix (built by scripts/win32/setup.sh) ----------------------
if(NOT KIV_CURL_PREFIX)
  if(DEFINED ENV{${KIV_MINGW_PREFIX_VARIABLE}} AND NOT "$ENV{${KIV_MINGW_PREFIX_VARIABLE}}" STREQUAL "")
    set(KIV_CURL_PREFIX "$ENV{${KIV_MINGW_PREFIX_VARIABLE}}")
  else()
    set(KIV_CURL_PREFIX ${KIV_MINGW_DEFAULT_PREFIX})
  endif()
endif()
set(KIV_CURL_PREFIX "${KIV_CURL_PREFIX}" CACHE PATH "Prefix holding the Windows libcurl")
# try_compile projects re-read this file: hand them the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KIV_CURL_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${KIV_MINGW_TRIPLE} "${KIV_CURL_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# find_package(CURL): point FindCURL at the import library, and keep the
# host's pkg-config (and its libcurl.pc) out of the picture.
if(EXISTS "${KIV_CURL_PREFIX}/include/curl/curl.h")
  set(CURL_INCLUDE_DIR "${KIV_CURL_PREFIX}/include" CACHE PATH "libcurl headers (Windows)")
endif()
if(EXISTS "${KIV_CURL_PREFIX}/lib/libcurl.dll.a")
  set(CURL_LIBRARY "${KIV_CURL_PREFIX}/lib/libcurl.dll.a" CACHE FILEPATH "libcurl import library (Windows)")
endif()
set(ENV{PKG_CONFIG_LIBDIR} "${KIV_CURL_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# ---- running what we build: Wine ------------------------------------------
get_filename_component(_kiv_wine_run "${CMAKE_CURRENT_LIST_DIR}/../../scripts/win32/wine-run.sh" ABSOLUTE)
# The architecture picks the Wine loader and prefix; the libcurl prefix goes
# on the command line, so ctest finds libcurl's DLL whatever its environment.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${_kiv_wine_run};--arch=${KIV_MINGW_ARCH};--curl-prefix=${KIV_CURL_PREFIX}")
unset(_kiv_wine_run)

# gtest_discover_tests lists a test program's cases when ctest runs, not
# when it is built: a Wine that cannot run the program then fails those
# tests instead of the build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
