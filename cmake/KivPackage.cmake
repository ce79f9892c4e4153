# Release bundles with CPack (scripts/package.sh makes and checks them):
#   Windows: a ZIP per architecture, kivHttp-VERSION-win64.zip and
#            kivHttp-VERSION-win32.zip: bin/ (kivHttp.dll, libcurl-4.dll,
#            the window host kivhttp_window.exe), include/, lib/
#            (libkivHttp.dll.a for MinGW, kivHttp.lib for Visual C++, the
#            CMake package, kivHttp.pc), docs/reference (the manual of
#            the kiv* functions), and at the top README.md, LICENSE and
#            licenses/;
#   Linux:   a .tar.gz of the same install tree, and two .deb packages,
#            libkivhttp1 (the "runtime" component) and libkivhttp-dev
#            ("development": headers, CMake package, kivHttp.pc), made to
#            pass lintian: the files of packaging/debian (changelog,
#            symbols, the ldconfig trigger) and a DEP-5 copyright file
#            made from LICENSE.
set(KIV_PACKAGE_MAINTAINER "The kivHttp developers <maintainers@users.noreply.c-seed-5ef38445.example>"
  CACHE STRING "Name and address in the Maintainer field of the .deb files")
set(CPACK_PACKAGE_NAME kivHttp)
set(CPACK_PACKAGE_VENDOR "The kivHttp developers")
set(CPACK_PACKAGE_CONTACT "${KIV_PACKAGE_MAINTAINER}")
if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Small HTTP client for desktop host programs, over libcurl")
endif()
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)

# README and licence texts at the top of every archive (share/doc on Linux
# packages, where Debian keeps them).
if(WIN32)
  set(kiv_doc_dir .)
else()
  set(kiv_doc_dir ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${kiv_doc_dir} COMPONENT runtime)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${kiv_doc_dir} COMPONENT runtime)
endif()
# Windows: the licences of everything else the DLLs and the window host
# hold, in licenses/ (packaging/windows/licenses.txt says which covers
# what): libcurl and what is built into its DLL (scripts/win32/setup.sh
# leaves them in PREFIX/share/licenses), and the GCC and MinGW-w64 runtime
# code linked into kivHttp.dll and the window host (the copyright files of
# Debian's packages of the toolchain).
if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(kiv_mingw_dev mingw-w64-x86-64-dev)
  else()
    set(kiv_mingw_dev mingw-w64-i686-dev)
  endif()
  set(kiv_licences
    "${KIV_CURL_PREFIX}/share/licenses/curl/COPYING=curl.txt"
    "${KIV_CURL_PREFIX}/share/licenses/nghttp2/COPYING=nghttp2.txt"
    "${KIV_CURL_PREFIX}/share/licenses/libpsl/COPYING=libpsl.txt"
    "${KIV_CURL_PREFIX}/share/licenses/publicsuffix/copyright=public-suffix-list.txt"
    "/usr/share/doc/gcc-mingw-w64-base/copyright=gcc-runtime-libraries.txt"
    "/usr/share/doc/${kiv_mingw_dev}/copyright=mingw-w64-runtime.txt")
  foreach(entry IN LISTS kiv_licences)
    string(REGEX MATCH "^(.*)=([^=]*)$" _ "${entry}")
    if(EXISTS "${CMAKE_MATCH_1}")
      install(FILES "${CMAKE_MATCH_1}" DESTINATION licenses RENAME ${CMAKE_MATCH_2}
        COMPONENT runtime)
    else()
      message(WARNING "No ${CMAKE_MATCH_1}: licenses/${CMAKE_MATCH_2} is missing from the bundle")
    endif()
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/licenses.txt DESTINATION licenses
    RENAME README.txt COMPONENT runtime)
endif()

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR "TGZ;DEB")
  set(CPACK_PACKAGE_FILE_NAME
      ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux-${CMAKE_SYSTEM_PROCESSOR})
  # The archive holds everything; Debian gets a package per component.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime development)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkivhttp1)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  # dpkg-shlibdeps finds libcurl's package and the C/C++ runtimes.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkivhttp-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libkivhttp1 (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KIV_PACKAGE_MAINTAINER}")

  # Description: the synopsis line, then the extended description.
  set(kiv_deb_about
    "kivHttp is a small HTTP client library over libcurl for desktop host"
    "programs. It exports plain C functions: blocking GET, POST and download"
    "calls, and queued requests and parallel downloads whose results come"
    "back as callbacks on the host's own thread, inside its message loop."
    "Nothing needs configuring.")
  list(JOIN kiv_deb_about "\n" kiv_deb_about)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Small HTTP client library for desktop host programs
${kiv_deb_about}

This package holds the shared libraries: libkivHttp.so.1, the HTTP
client, and libkivMsgLoop.so.1, the per-thread message queues that a
host's loop runs on.")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Small HTTP client library for desktop host programs - development files
${kiv_deb_about}

This package holds what building a host needs: the headers kivHttp.h and
kivMsgLoop.h, a CMake package (find_package(kivHttp)), the pkg-config
file kivHttp.pc, and a manual page for every function.")

  # The runtime package tells dpkg-shlibdeps what its libraries provide,
  # both ways: shlibs, and a symbols file (libkivHttp.so.1's exports by
  # their version node KIVHTTP_1). ldconfig runs through its trigger, with
  # no maintainer scripts: naming postinst and postrm among the control
  # files (they do not exist, so none is added) keeps CPack from writing
  # its own, which would call ldconfig.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # the dev package has links only
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(kiv_debian_dir ${PROJECT_SOURCE_DIR}/packaging/debian)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${kiv_debian_dir}/symbols ${kiv_debian_dir}/triggers
    ${PROJECT_BINARY_DIR}/debian/no-scripts/postinst ${PROJECT_BINARY_DIR}/debian/no-scripts/postrm)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  # /usr/share/doc/<package>: copyright and changelog (cmake/KivDebianFiles.cmake
  # puts them there, in the .deb files only).
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE kiv_licence)
  string(REGEX REPLACE "^.*\n(Permission is hereby)" "\\1" kiv_licence "${kiv_licence}")
  string(REGEX REPLACE "\n+$" "" kiv_licence "${kiv_licence}")
  string(REGEX REPLACE "\n\n" "\n.\n" kiv_licence "${kiv_licence}")
  string(REGEX REPLACE "\n" "\n " kiv_licence "${kiv_licence}")
  file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: kivHttp
Upstream-Contact: ${KIV_PACKAGE_MAINTAINER}

Files: *
Copyright: 2026 the kivHttp developers
License: Expat

License: Expat
 ${kiv_licence}
")
  configure_file(${kiv_debian_dir}/changelog ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
  set(CPACK_KIV_DEBIAN_COPYRIGHT ${PROJECT_BINARY_DIR}/debian/copyright)
  set(CPACK_KIV_DEBIAN_CHANGELOG ${PROJECT_BINARY_DIR}/debian/changelog)
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/KivDebianFiles.cmake)
endif()

include(CPack)
