# The version, written once: project(kivHttp VERSION ...). From it come
# kivHttpVersion.h (the version macros that kivHttp.h includes) and, on
# Windows, kivHttp.dll's VERSIONINFO resource.
foreach(part MINOR PATCH)
  if(PROJECT_VERSION_${part} GREATER 99)
    message(FATAL_ERROR "KIV_HTTP_VERSION has two digits for the ${part} number")
  endif()
endforeach()

set(KIV_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kivHttpVersion.h.in
  ${KIV_GENERATED_INCLUDE_DIR}/kivHttpVersion.h @ONLY)
# Everything built here that reads kivHttp.h finds it beside the build's
# copy of kivHttpVersion.h.
include_directories(${KIV_GENERATED_INCLUDE_DIR})

if(WIN32)
  enable_language(RC)
  configure_file(${PROJECT_SOURCE_DIR}/src/api/kivHttp.rc.in
    ${PROJECT_BINARY_DIR}/kivHttp.rc @ONLY)
  set(KIV_VERSION_RESOURCE ${PROJECT_BINARY_DIR}/kivHttp.rc)
endif()
