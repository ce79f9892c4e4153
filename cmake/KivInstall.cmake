# `cmake --install`: the shared libraries, the public headers (kivHttp.h and
# the generated kivHttpVersion.h it includes, on every platform; kivMsgLoop.h
# on POSIX), a CMake package (find_package(kivHttp) -> kivHttp::kivHttp, and
# on POSIX kivHttp::kivMsgLoop) and a pkg-config file, kivHttp.pc.
#
# The internal static library kivHttpCore is linked into libkivHttp and is
# not part of the package: kivHttp links it privately, so no consumer ever
# sees it.
include(CMakePackageConfigHelpers)

set(KIV_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kivHttp)
set(kiv_install_targets kivHttp)
set(kiv_install_headers ${PROJECT_SOURCE_DIR}/include/kivHttp.h
  ${KIV_GENERATED_INCLUDE_DIR}/kivHttpVersion.h)
if(TARGET kivMsgLoop)
  list(APPEND kiv_install_targets kivMsgLoop)
  list(APPEND kiv_install_headers ${PROJECT_SOURCE_DIR}/include/kivMsgLoop.h)
endif()

if(NOT WIN32 AND NOT APPLE)
  # Installed side by side: libkivHttp finds libkivMsgLoop next to itself.
  set_target_properties(kivHttp PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

# Two components, which the packages follow (cmake/KivPackage.cmake):
# "runtime", what a program needs to run (the shared libraries, libcurl's
# DLL on Windows), and "development", what building one needs (headers,
# import libraries, the CMake package, kivHttp.pc).
#
# DLLs go to bin (RUNTIME), import and static libraries to lib (ARCHIVE),
# shared objects to lib (LIBRARY).
install(TARGETS ${kiv_install_targets} EXPORT kivHttpTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${kiv_install_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)

# A Windows host ships libcurl's DLL beside kivHttp.dll.
if(WIN32 AND KIV_CURL_PREFIX AND EXISTS "${KIV_CURL_PREFIX}/bin/libcurl-4.dll")
  install(FILES "${KIV_CURL_PREFIX}/bin/libcurl-4.dll" DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT runtime)
endif()

# Beside the GNU linker's import library (libkivHttp.dll.a, for MinGW), one
# in Visual C++'s format, kivHttp.lib, made from the same .def by LLVM's
# dlltool (Debian's llvm) when it is at hand.
if(WIN32)
  find_program(KIV_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
  if(KIV_LLVM_DLLTOOL)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      set(kiv_dlltool_machine i386:x86-64)
    else()
      set(kiv_dlltool_machine i386)
    endif()
    set(kiv_msvc_implib ${PROJECT_BINARY_DIR}/kivHttp.lib)
    add_custom_command(OUTPUT ${kiv_msvc_implib}
      COMMAND ${KIV_LLVM_DLLTOOL} -m ${kiv_dlltool_machine} -D kivHttp.dll
              -d ${PROJECT_SOURCE_DIR}/src/api/kivHttp.def -l ${kiv_msvc_implib}
      DEPENDS ${PROJECT_SOURCE_DIR}/src/api/kivHttp.def
      COMMENT "Import library for Visual C++: kivHttp.lib")
    add_custom_target(kivHttp_msvc_implib ALL DEPENDS ${kiv_msvc_implib})
    install(FILES ${kiv_msvc_implib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  endif()
endif()

install(EXPORT kivHttpTargets
  NAMESPACE kivHttp::
  FILE kivHttpTargets.cmake
  DESTINATION ${KIV_INSTALL_CMAKEDIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kivHttpConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kivHttpConfig.cmake
  INSTALL_DESTINATION ${KIV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kivHttpConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/kivHttpConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/kivHttpConfigVersion.cmake
  DESTINATION ${KIV_INSTALL_CMAKEDIR}
  COMPONENT development)

# pkg-config: relocatable (the prefix is found from the .pc file's own
# place), so `cmake --install --prefix` anywhere gives a working file. On
# POSIX a host needs the message-loop library too, so Libs names both.
set(KIV_PC_LIBS "-lkivHttp")
if(TARGET kivMsgLoop)
  string(APPEND KIV_PC_LIBS " -lkivMsgLoop")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "kivHttp.pc wants CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR "
                      "relative to the prefix")
endif()
file(RELATIVE_PATH KIV_PC_RELATIVE_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" KIV_PC_RELATIVE_PREFIX "${KIV_PC_RELATIVE_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kivHttp.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kivHttp.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kivHttp.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# The test that builds a host against the installed package.
if(KIV_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/install ${CMAKE_BINARY_DIR}/tests/install)
endif()
