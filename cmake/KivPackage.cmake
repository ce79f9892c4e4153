# Release bundles with CPack (scripts/package.sh makes and checks them):
#   Windows: a ZIP per architecture, kivHttp-VERSION-win64.zip and
#            kivHttp-VERSION-win32.zip: bin/ (kivHttp.dll, libcurl-4.dll),
#            include/, lib/ (libkivHttp.dll.a for MinGW, kivHttp.lib for
#            Visual C++, the CMake package, kivHttp.pc), and at the top
#            README.md and the licence texts;
#   Linux:   a .tar.gz of the same install tree, and two .deb packages,
#            libkivhttp1 (the "runtime" component) and libkivhttp-dev
#            ("development": headers, CMake package, kivHttp.pc).
set(CPACK_PACKAGE_NAME kivHttp)
set(CPACK_PACKAGE_VENDOR "The kivHttp developers")
set(CPACK_PACKAGE_CONTACT "The kivHttp developers <kivhttp@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Small HTTP client for desktop host programs, over libcurl")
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
if(WIN32 AND KIV_CURL_PREFIX AND EXISTS "${KIV_CURL_PREFIX}/share/licenses/curl/COPYING")
  install(FILES "${KIV_CURL_PREFIX}/share/licenses/curl/COPYING" DESTINATION ${kiv_doc_dir}
    RENAME LICENSE.libcurl.txt COMPONENT runtime)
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
endif()

include(CPack)
