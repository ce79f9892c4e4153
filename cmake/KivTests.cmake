# One GoogleTest executable per layer, built from the *_test.cpp files that
# sit beside that layer's code. White-box tests link the library's internals;
# the api tests see only the exported interface of the shared library.
find_package(GTest REQUIRED)
include(GoogleTest)

# Test files left out of the Windows build (run under Wine):
#   Exports_test.cpp reads the ELF symbol table (nm -D); in its place
#     tests/win32 checks the DLL's export and import tables and imports
#     every export by name and by ordinal;
#   the stress, hostile-server, hostile-host and HTTPS tests run servers of
#     their own inside the test process (cpp-httplib, POSIX sockets) or use
#     POSIX calls directly, which the Windows test support does not offer.
#   RefusedWake_test.cpp puts itself in front of the POSIX message
#     library's post, which a Windows program cannot do to user32.
#   HeaderListPage_test.cpp reads a reference page from the source tree,
#     which the Windows tests, run under Wine, are not given (the pages
#     are checked on POSIX, with the manual).
set(KIV_POSIX_ONLY_TESTS
  "/src/(api/(Exports|Stress|Hostile[A-Za-z]*|Https[A-Za-z]*)|Http/Base/(Async/RefusedWake|Transfer/HeaderListPage))_test\\.cpp$")

# kiv_layer_test(<executable> <test sources...> LINK <libraries...>)
function(kiv_layer_test name)
  cmake_parse_arguments(PARSE_ARGV 1 KIV "" "" "LINK")
  set(sources)
  foreach(source IN LISTS KIV_UNPARSED_ARGUMENTS)
    list(APPEND sources ${CMAKE_SOURCE_DIR}/${source})
  endforeach()
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "${KIV_POSIX_ONLY_TESTS}")
  endif()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${KIV_LINK} kivTesting GTest::gtest_main)
  # Prefixed with the executable, so `ctest -R <layer>` selects a layer.
  # KIV_TEST_PROPERTIES (testing/) brings the Windows tests their servers.
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 180 ${KIV_TEST_PROPERTIES})
endfunction()

if(NOT WIN32)
  kiv_layer_test(msgloop_test src/platform/posix/msgloop/MsgLoop_test.cpp LINK kivMsgLoop)
endif()
kiv_layer_test(platform_test src/platform/Platform_test.cpp src/platform/Modules_test.cpp
  LINK kivHttpCore)
set(_kiv_system_tests src/System/System_test.cpp)
if(WIN32)
  list(APPEND _kiv_system_tests src/System/Suspend_test.cpp)
endif()
kiv_layer_test(system_test ${_kiv_system_tests} LINK kivHttpCore)
kiv_layer_test(curlstream_test
  src/CurlStream/BufferWriter_test.cpp
  src/CurlStream/CurlStream_test.cpp
  LINK kivHttpCore)
kiv_layer_test(http_base_test
  src/Http/Base/Async/CompletionDelivery_test.cpp
  src/Http/Base/Transfer/HeaderList_test.cpp
  src/Http/Base/Transfer/HeaderListPage_test.cpp
  src/Http/Base/Async/HttpRequest_test.cpp
  src/Http/Base/Async/RequestBook_test.cpp
  src/Http/Base/Transfer/HttpResponse_test.cpp
  src/Http/Base/Async/RefusedWake_test.cpp
  src/Http/Base/Trace/Trace_test.cpp
  LINK kivHttpCore ${CMAKE_DL_LIBS})
if(NOT WIN32)
  # kivGetHttpHeader's page, whose table of cases the header list must pass.
  target_compile_definitions(http_base_test PRIVATE
    KIV_HEADER_PAGE="${CMAKE_SOURCE_DIR}/docs/reference/kivGetHttpHeader.md")
endif()
kiv_layer_test(http_data_test
  src/Http/Data/DataService_test.cpp
  LINK kivHttpCore)
kiv_layer_test(api_test
  src/api/AsyncApi_test.cpp
  src/api/Exports_test.cpp
  src/api/HostileHost_test.cpp
  src/api/HostileServer_test.cpp
  src/api/Stress_test.cpp
  src/api/SyncApi_test.cpp
  LINK kivHttp)
if(WIN32)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/win32 ${CMAKE_BINARY_DIR}/tests/win32)
else()
  target_compile_definitions(api_test PRIVATE KIV_LIBRARY_FILE="$<TARGET_FILE:kivHttp>")
  # What the library does to its host process, one process per test: the
  # test defines pthread_create and libcurl's global calls to watch them.
  add_executable(api_process_test ${CMAKE_SOURCE_DIR}/src/api/process/ProcessWide_test.cpp)
  target_link_libraries(api_process_test PRIVATE kivHttp kivTesting CURL::libcurl
                        GTest::gtest_main ${CMAKE_DL_LIBS})
  gtest_discover_tests(api_process_test TEST_PREFIX "api_process_test." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 180)
  # The core cannot include the public header: a probe built with the
  # core's usage requirements alone fails for want of it (and is built only
  # by this test).
  add_library(kiv_upward_include_probe OBJECT EXCLUDE_FROM_ALL
    ${CMAKE_SOURCE_DIR}/tests/layers/UpwardInclude.cpp)
  target_link_libraries(kiv_upward_include_probe PRIVATE kivHttpCore)
  add_test(NAME core_cannot_include_public_header
    COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target kiv_upward_include_probe)
  set_tests_properties(core_cannot_include_public_header PROPERTIES
    PASS_REGULAR_EXPRESSION "kivHttp\\.h: No such file")
  # Nor does any layer of src/ include one above it or beside it.
  add_test(NAME layers_include_downward
    COMMAND ${CMAKE_SOURCE_DIR}/tests/layers/check-layers.sh ${CMAKE_SOURCE_DIR})
  # And that check fails on an upward include planted in a copy of src/.
  add_test(NAME layers_catch_upward_includes
    COMMAND ${CMAKE_SOURCE_DIR}/tests/layers/check-layers-catches.sh ${CMAKE_SOURCE_DIR})
  # The trace names libcurl's codes from the curl.h in use: one that adds
  # a code still builds, warnings as errors, and names it.
  add_test(NAME trace_names_a_newer_curls_codes
    COMMAND ${CMAKE_SOURCE_DIR}/tests/trace/check-newer-curl.sh ${CMAKE_SOURCE_DIR}
            ${KIV_CURL_H} ${CMAKE_CXX_COMPILER})
  # No script lets a pipe's reader stop before its writer (a SIGPIPE under
  # pipefail would fail a check by chance).
  add_test(NAME script_pipelines
    COMMAND ${CMAKE_SOURCE_DIR}/tests/scripts/check-pipelines.sh ${CMAKE_SOURCE_DIR})
  # Every export under the version node KIVHTTP_1 (src/api/kivHttp.map).
  add_test(NAME linux_symbol_versions
    COMMAND ${CMAKE_SOURCE_DIR}/tests/linux/check-symbol-versions.sh $<TARGET_FILE:kivHttp>)
  # Cookies for a public suffix are refused, with test names mapped to
  # 127.0.0.1 in a private mount namespace (as root; skipped otherwise).
  add_executable(public_suffix_test ${CMAKE_SOURCE_DIR}/tests/linux/PublicSuffix_test.cpp)
  target_link_libraries(public_suffix_test PRIVATE kivHttp kivTesting GTest::gtest_main)
  add_test(NAME public_suffix_test
    COMMAND ${CMAKE_SOURCE_DIR}/tests/linux/in-hosts-namespace.sh
            www.kivhttp-test.example api.kivhttp-test.example hostile.github.io
            victim.github.io hostile.co.uk victim.co.uk -- $<TARGET_FILE:public_suffix_test>)
  set_tests_properties(public_suffix_test PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
  # A name lookup that hangs holds no host thread: in a private network
  # namespace whose one name server never answers (as root; skipped
  # otherwise). The resolver gives up after 30 s there, twice the library's
  # time-out, so that a wait for it shows; for the unload test after 2 s,
  # so that its abandoned lookups end while it watches.
  add_executable(kivtest-silent-dns ${CMAKE_SOURCE_DIR}/testing/server/SilentNameServer.cpp)
  target_link_libraries(kivtest-silent-dns PRIVATE Threads::Threads)
  add_executable(hung_lookup_test ${CMAKE_SOURCE_DIR}/tests/linux/HungLookup_test.cpp)
  target_link_libraries(hung_lookup_test PRIVATE kivHttp kivTesting GTest::gtest_main)
  add_test(NAME hung_lookup_test
    COMMAND ${CMAKE_SOURCE_DIR}/tests/linux/in-silent-dns-namespace.sh 30
            $<TARGET_FILE:kivtest-silent-dns> -- $<TARGET_FILE:hung_lookup_test>)
  add_executable(unload_after_hung_lookup_test
    ${CMAKE_SOURCE_DIR}/tests/linux/UnloadAfterHungLookup_test.cpp)
  target_include_directories(unload_after_hung_lookup_test PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_compile_definitions(unload_after_hung_lookup_test PRIVATE
    KIV_LIBRARY_FILE="$<TARGET_FILE:kivHttp>")
  target_link_libraries(unload_after_hung_lookup_test PRIVATE kivTesting GTest::gtest_main
                        ${CMAKE_DL_LIBS})
  add_dependencies(unload_after_hung_lookup_test kivHttp)
  add_test(NAME unload_after_hung_lookup_test
    COMMAND ${CMAKE_SOURCE_DIR}/tests/linux/in-silent-dns-namespace.sh 2
            $<TARGET_FILE:kivtest-silent-dns> -- $<TARGET_FILE:unload_after_hung_lookup_test>)
  set_tests_properties(hung_lookup_test unload_after_hung_lookup_test PROPERTIES
    TIMEOUT 180 SKIP_RETURN_CODE 77 LABELS hung_lookup)
  if(NOT KIV_SANITIZE)
    add_subdirectory(${CMAKE_SOURCE_DIR}/tests/linux/torture ${CMAKE_BINARY_DIR}/tests/linux/torture)
  endif()
endif()
